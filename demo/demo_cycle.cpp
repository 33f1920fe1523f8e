#include "demo/demo_cycle.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "demo/demo_process.h"
#include "demo/stand_in_forge.h"
#include "demo/webhook.h"
#include "demo/work_dir.h"
#include "net/http_client.h"
#include "sys/atomic_file.h"
#include "sys/files.h"
#include "sys/unique_fd.h"
#include "trust/request_signature.h"
#include "trust/wakeup_key.h"

namespace orvak::demo {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kRepo = "sample/app";
constexpr const char* kForgeToken = "demo-token";
// Pause between two probes in await(), so something that happens is noticed about 25 ms later at
// most, plus the time the probe itself takes.
constexpr auto kPollInterval = std::chrono::milliseconds(25);
// Given to the HTTP client of a health probe in place of the step limit. await() looks at its
// deadline and the interrupt flag between probes, so a probe has to return before either is
// noticed.
constexpr auto kProbeLimit = std::chrono::seconds(2);
// How much showLastOutput() prints per program and per slot log.
constexpr std::size_t kLastLines = 12;

// One /claude request, as a person would write it on an issue.
struct Request {
    int64_t issue;
    std::string_view title;
    std::string_view comment;
    // Must match the dispatcher's wording exactly, because showPickedUp() searches for it inside
    // the posted comment.
    std::string_view intent;  // what the dispatcher makes of the comment
};

// The three issue numbers have to stay distinct: assignment lines, wakeup messages and recorded
// comments are told apart by them.
constexpr Request kFirst{7, "Flaky test in the login suite", "/claude fix the flaky test",
                         "fix the flaky test"};
constexpr Request kSecond{8, "Changelog misses the 2.3 entries", "/claude update the changelog",
                          "update the changelog"};
// Sent while the first two requests still hold both slots, which is what makes the dispatcher
// queue it.
constexpr Request kThird{9, "Bump the version to 2.4", "/claude bump the version",
                         "bump the version"};

// Variables that would make a program reach beyond the demo: real tokens, a credentials file, the
// relay's own configuration.
std::vector<std::string> isolatedVariables() {
    // launch() sets just one of ORVAK_WAKEUP_KEY_FILE and ORVAK_SLOT_KEY_FILE, so both are listed
    // here: the one it leaves out must not come in from the caller's environment.
    return {"FORGEJO_TOKEN",           "MATRIX_TOKEN",           "MATRIX_BOT_TOKEN",
            "MATRIX_SYNC_TOKEN",       "ORVAK_CREDENTIALS_PATH", "XDG_CONFIG_HOME",
            "XDG_STATE_HOME",          "ORVAK_RELAY_LISTEN",     "ORVAK_RELAY_SECRET",
            "ORVAK_RELAY_SECRET_FILE", "ORVAK_RELAY_STATE_FILE", "ORVAK_RELAY_TOKEN",
            "ORVAK_WAKEUP_KEY",        "CREDENTIALS_DIRECTORY",  "ORVAK_RELAY_REGISTER_TOKEN_FILE",
            "ORVAK_WAKEUP_KEY_FILE",   "ORVAK_SLOT_KEY",         "ORVAK_SLOT_KEY_FILE"};
}

// `count` distinct loopback ports that are free right now (bound together, then released).
Result<std::vector<std::uint16_t>> freePorts(std::size_t count) {
    // Keeps the sockets bound until the function returns. If each were closed within its round,
    // the kernel could hand out the same port twice.
    std::vector<sys::UniqueFd> sockets;
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < count; ++i) {
        sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
        if (!fd) return fail("socket: {}", std::strerror(errno));
        // Zero initialisation leaves sin_port at 0, which asks the kernel to pick a free port in
        // bind().
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // After a successful bind(), getsockname() overwrites the same struct with the port the
        // kernel picked. It is skipped when bind() fails, so errno still belongs to the call that
        // went wrong.
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return fail("finding a free port: {}", std::strerror(errno));
        }
        ports.push_back(ntohs(address.sin_port));
        sockets.push_back(std::move(fd));
    }
    return ports;
}

// The port at the end of a "... listening on HOST:PORT" line.
std::optional<std::uint16_t> trailingPort(const std::string& line) {
    const auto colon = line.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string digits = trimSpace(line.substr(colon + 1));
    // These checks keep std::stoul from throwing: it sees one to five plain digits, so there is
    // neither a sign, nor empty text, nor a number too large for unsigned long.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long port = std::stoul(digits);
    // Five digits still reach 99999, so the range is checked before narrowing; 70000 would
    // otherwise turn into 4464. Port 0 is refused because nothing can be reached on it.
    if (port == 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". A last line without its newline is returned too, so a caller reading a growing log
// may get half a line.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// An agent slot: its worktree directory, its wakeup listener and that listener's log file.
struct Slot {
    // The same name has to hold everywhere: it is the last part of dir, the text expected in the
    // listener's health answer, the left side of the dispatcher's --slot option and what
    // showAssignment() reads back from the log.
    std::string name;
    std::string dir;
    std::string logFile;
    std::string keyFile;  // the slot's own key, derived from the deployment key
    // Chosen by prepare() and handed to the listener with --port; 0 until then.
    std::uint16_t port = 0;
    // Null until startListener() has launched the program. running_ keeps a raw pointer to it, so
    // it must not be replaced while it is listed there.
    std::unique_ptr<DemoProcess> listener;

    std::string url() const { return fmt::format("http://127.0.0.1:{}", port); }
};

// The steps share their state through the members and dereference the process pointers without a
// check, so a step must not move ahead of the one that supplies what it uses.
class Cycle {
public:
    Cycle(const DemoSettings& settings, Transcript& transcript,
          const std::atomic<bool>& interrupted)
        : settings_(settings), transcript_(transcript), interrupted_(interrupted) {}

    // Returns the first failure and leaves the programs as they are, so that showLastOutput() can
    // still read what they wrote. Whatever is left running ends when the Cycle is destroyed.
    Result<void> run();
    // Shows the last lines each program wrote, for a cycle that failed.
    void showLastOutput();

private:
    // The steps of the cycle, in order; each shows in the transcript what it saw happen.
    Result<void> prepare();
    Result<void> startRelay();
    Result<void> startForge();
    Result<void> startListener(Slot& slot);
    Result<void> startDispatcher();
    Result<void> createWakeupKey();
    Result<void> createSlotKey(Slot& slot);
    Result<void> forgedRequest();
    Result<void> crossSlotForgery();
    Result<void> request(const Request& request);
    Result<Slot*> showAssignment(const Request& request);
    Result<void> showPickedUp(const Slot& slot, const Request& request);
    Result<void> queueThird();
    Result<void> agentDone(Slot& slot);
    Result<void> shutDown();

    // Starts a program with HOME in the work directory and the loopback advertised address, and
    // the deployment key, or only the key of `slot` for a program that acts for that slot.
    Result<std::unique_ptr<DemoProcess>> launch(std::string label, const std::string& program,
                                                const std::vector<std::string>& args,
                                                const std::string& dir, const Slot* slot = nullptr);
    // Polls `probe` (returning std::optional<T>) until it gives a value, within the step limit.
    template <typename Probe>
    auto await(const std::string& what, Probe probe)
        -> Result<typename decltype(probe())::value_type>;
    // Waiting for one thing to happen (and showing it), each within the step limit.
    Result<std::string> awaitLine(DemoProcess& process, const std::string& needle);
    Result<void> showLine(DemoProcess& process, const std::string& needle);
    Result<void> awaitHealthy(const std::string& label, const std::string& url,
                              const std::string& expected);
    Result<void> awaitExit(DemoProcess& process);
    Result<void> showWakeup(const Slot& slot, int64_t issue);
    Result<void> showComment(int64_t issue, const std::string& needle);
    // Shows every line `process` has written so far.
    void showOutputSoFar(DemoProcess& process);

    std::string relayURL() const { return fmt::format("http://127.0.0.1:{}", relayPort_); }
    std::string dispatcherURL() const {
        return fmt::format("http://127.0.0.1:{}", dispatcherPort_);
    }
    std::string wakeupURL(std::uint16_t port) const {
        return fmt::format("http://127.0.0.1:{}/wakeup", port);
    }

    // These three are references, so the caller's settings, transcript and flag have to outlive
    // the Cycle.
    const DemoSettings& settings_;
    Transcript& transcript_;
    const std::atomic<bool>& interrupted_;
    // Set on construction, so the time shown at the end includes prepare().
    const SteadyClock::time_point started_ = SteadyClock::now();

    // Declared first so that it goes last, after every program that works in it has been killed.
    std::unique_ptr<WorkDir> work_;
    // Signs the webhooks in request(), while the relay reads the same value from the relay-secret
    // file. Both have to come from the one string generated in prepare(), or the relay would
    // refuse the deliveries.
    std::string secret_;
    // The relay's registration token, given to every program as ORVAK_RELAY_TOKEN.
    std::string token_;
    // Text of the sample webhook, read once and reused by request() as the base for the body of
    // each delivery.
    std::string sample_;
    // Learned from the relay's own output, as it is started on port 0. dispatcherPort_ is instead
    // picked in prepare() and passed on the command line.
    std::uint16_t relayPort_ = 0;
    std::uint16_t dispatcherPort_ = 0;
    // Members are destroyed in reverse order, so after a failed cycle the dispatcher goes first,
    // then the slots' listeners and the relay, and then the forge the dispatcher posts to.
    std::unique_ptr<StandInForge> forge_;
    std::unique_ptr<DemoProcess> relay_;
    std::array<Slot, 2> slots_;
    std::unique_ptr<DemoProcess> dispatcher_;
    // Does not own the processes. Programs that run once and exit, such as the key commands, are
    // not entered, since await() treats the end of a listed process as a failure.
    std::vector<DemoProcess*> running_;  // the services that must not end before the shutdown
};

// A program gets exactly one of the two key variables. Passing a slot here is what keeps the
// deployment key's path out of the environment of that slot's programs, so callers acting for a
// slot must not leave it out.
Result<std::unique_ptr<DemoProcess>> Cycle::launch(std::string label, const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const std::string& dir, const Slot* slot) {
    const auto key = slot != nullptr
                         ? std::pair<std::string, std::string>{"ORVAK_SLOT_KEY_FILE", slot->keyFile}
                         : std::pair<std::string, std::string>{"ORVAK_WAKEUP_KEY_FILE",
                                                               work_->file("wakeup-key")};
    return DemoProcess::start(std::move(label), program, args, dir,
                              {{"HOME", work_->path()},
                               {"ORVAK_ADVERTISE_ADDR", "127.0.0.1"},
                               {"ORVAK_RELAY_TOKEN", token_},
                               key},
                              isolatedVariables());
}

// The probe runs before the other checks, so it is tried at least once even with a step limit of
// zero. The deadline is tested between probes, which means a wait can overrun the limit by one
// sleep and one probe.
template <typename Probe>
auto Cycle::await(const std::string& what, Probe probe)
    -> Result<typename decltype(probe())::value_type> {
    const auto deadline = SteadyClock::now() + settings_.stepLimit;
    while (true) {
        // A value that is already there wins over an interrupt or an ended service, so a line
        // written just before a program exits still counts.
        if (auto value = probe()) return std::move(*value);
        if (interrupted_) return fail("interrupted while waiting for {}", what);
        // Once a service has gone, waiting out the whole step limit would just hide the cause;
        // this reports which program ended and how, straight away.
        for (DemoProcess* process : running_) {
            if (auto status = process->exitStatus()) {
                return fail("{} ended ({}) while waiting for {}", process->label(), status->text(),
                            what);
            }
        }
        if (SteadyClock::now() >= deadline) {
            return fail("timed out after {} s waiting for {}", settings_.stepLimit.count(), what);
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

// The label and the needle go into the description, so a timeout names the program and the text
// that did not appear.
Result<std::string> Cycle::awaitLine(DemoProcess& process, const std::string& needle) {
    return await(fmt::format("{} to write {}", process.label(), quote(needle)),
                 [&] { return process.findLine(needle); });
}

Result<void> Cycle::showLine(DemoProcess& process, const std::string& needle) {
    auto line = awaitLine(process, needle);
    if (!line) return fail(line.error());
    transcript_.line(process.label(), *line);
    return ok();
}

// A failed connection, another status or a body without `expected` means "not yet" and not an
// error, since the program may still be starting. Asking for text in the body also keeps an
// unrelated server on that port from passing as the one awaited.
Result<void> Cycle::awaitHealthy(const std::string& label, const std::string& url,
                                 const std::string& expected) {
    const net::HttpClient client(kProbeLimit);
    // await() needs an optional from its probe; the bool inside carries nothing beyond the fact
    // that the probe succeeded.
    auto healthy = await(fmt::format("{} to answer {}", label, url), [&]() -> std::optional<bool> {
        auto response = client.get(url);
        if (response && response->status == 200 &&
            response->body.find(expected) != std::string::npos) {
            return true;
        }
        return std::nullopt;
    });
    if (!healthy) return fail(healthy.error());
    return ok();
}

Result<void> Cycle::awaitExit(DemoProcess& process) {
    // Must come before the wait. If the process exited just after a probe, await() would find it
    // in running_ and report the expected exit as a failure, and so would later waits. For a
    // program that was not listed this changes nothing.
    running_.erase(std::remove(running_.begin(), running_.end(), &process), running_.end());
    auto status =
        await(fmt::format("{} to exit", process.label()), [&] { return process.exitStatus(); });
    if (!status) return fail(status.error());
    // A program that ends with a failing status fails the whole cycle, which is what the closing
    // line about status 0 in run() rests on.
    if (!status->success()) {
        return fail("{} ended with {}", process.label(), status->text());
    }
    return ok();
}

// Starts from the first line on each call, so calling it twice for one process would repeat lines
// in the transcript.
void Cycle::showOutputSoFar(DemoProcess& process) {
    for (const auto& line : process.lines()) transcript_.line(process.label(), line);
}

// Creates what the programs need before any of them starts: the work directory first, because the
// other paths lie inside it, then ports, slot directories, secrets and the sample webhook.
Result<void> Cycle::prepare() {
    auto work = WorkDir::create();
    if (!work) return fail(work.error());
    work_ = std::move(*work);
    // Noted before abbreviate() is called, so that the reader gets to see the real path that $DEMO
    // stands for.
    transcript_.note(fmt::format("work directory: $DEMO = {} (removed at the end)", work_->path()));
    transcript_.abbreviate(work_->path());

    // Asks for three ports at once: indices 0 and 1 go to the slots and the last one to the
    // dispatcher. The relay is not counted, as it picks its own.
    auto ports = freePorts(slots_.size() + 1);
    if (!ports) return fail(ports.error());
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        // Names count from 1, so slots_[0] is orvak-slot-1.
        slot.name = fmt::format("orvak-slot-{}", i + 1);
        slot.dir = work_->file(slot.name);
        slot.logFile = work_->file(fmt::format("wakeup-{}.log", slot.name));
        slot.keyFile = work_->file(fmt::format("{}.key", slot.name));
        slot.port = (*ports)[i];
        if (auto made = sys::makeDirectories(slot.dir, 0700); !made) return fail(made.error());
    }
    dispatcherPort_ = ports->back();

    auto secret = randomHex(32);
    if (!secret) return fail(secret.error());
    secret_ = std::move(*secret);
    // The file ends in a newline but secret_ does not, so a reader has to strip it for the
    // signatures to match. Mode 0600 limits the file to its owner.
    if (auto written = sys::writeFileAtomic(work_->file("relay-secret"), secret_ + "\n", 0600);
        !written) {
        return fail(written.error());
    }
    auto token = randomHex(32);
    if (!token) return fail(token.error());
    token_ = std::move(*token);
    // The relay is pointed to this file on its command line, while the programs that register get
    // the same token from token_ through the environment.
    if (auto written = sys::writeFileAtomic(work_->file("relay-token"), token_ + "\n", 0600);
        !written) {
        return fail(written.error());
    }
    // The dispatcher's forge token, kept out of its command line as the relay's secrets are.
    if (auto written =
            sys::writeFileAtomic(work_->file("forge-token"), std::string(kForgeToken) + "\n", 0600);
        !written) {
        return fail(written.error());
    }
    // Read here rather than in request(), so a missing sample fails the cycle before any program
    // has been started.
    auto sample = sys::readFile(settings_.webhookSample);
    if (!sample) return fail(sample.error().wrap("reading the sample webhook: {}"));
    sample_ = std::move(*sample);
    transcript_.note(
        fmt::format("agent slots (plain directories standing in for worktrees): $DEMO/{}, $DEMO/{}",
                    slots_[0].name, slots_[1].name));
    transcript_.note(
        "every program runs with HOME=$DEMO and ORVAK_ADVERTISE_ADDR=127.0.0.1: no real "
        "credentials are read and all traffic stays on loopback");
    transcript_.note(
        "the relay takes registrations only with its generated token ($DEMO/relay-token), which "
        "the listeners and the dispatcher get as ORVAK_RELAY_TOKEN");
    return ok();
}

// The command line names no path for the key; launch() passes it in ORVAK_WAKEUP_KEY_FILE. The
// exit is awaited because the slot keys are derived from this key and the relay and the dispatcher
// are started with it.
Result<void> Cycle::createWakeupKey() {
    const std::vector<std::string> args = {"wakeup-key", "create"};
    transcript_.command("orvak", args, work_->path());
    auto created = launch("wakeup-key", settings_.orvak, args, work_->path());
    if (!created) return fail(created.error());
    if (auto exited = awaitExit(**created); !exited) return exited;
    showOutputSoFar(**created);
    transcript_.note(
        "the relay and the dispatcher get the deployment key (ORVAK_WAKEUP_KEY_FILE=$DEMO/"
        "wakeup-key); each slot's programs get only their slot's key, derived from it");
    return ok();
}

// Has to follow createWakeupKey(). No slot is passed to launch(), although the key is for one,
// because deriving it takes the deployment key.
Result<void> Cycle::createSlotKey(Slot& slot) {
    const std::vector<std::string> args = {"wakeup-key", "slot", slot.name, "--file", slot.keyFile};
    transcript_.command("orvak", args, work_->path());
    auto created = launch("wakeup-key", settings_.orvak, args, work_->path());
    if (!created) return fail(created.error());
    if (auto exited = awaitExit(**created); !exited) return exited;
    showOutputSoFar(**created);
    transcript_.note(fmt::format(
        "{}'s listener and its `agent done` get ORVAK_SLOT_KEY_FILE=$DEMO/{}.key: the relay and "
        "the dispatcher sign what they send that slot with it, and the dispatcher takes that "
        "slot's reports only when signed with it",
        slot.name, slot.name));
    return ok();
}

// What a turned agent of slot 2 would try with the only key its slot holds: a dispatch message
// ("push to main") to slot 1's listener. Slot 1 holds its own key only, so it refuses.
Result<void> Cycle::crossSlotForgery() {
    const Slot& victim = slots_[0];
    const Slot& forger = slots_[1];
    auto keyText = sys::readFile(forger.keyFile);
    if (!keyText) return fail(keyText.error());
    auto key = trust::WakeupKey::parse(trimSpace(*keyText));
    if (!key) return fail("{}: {}", forger.keyFile, key.error().message());
    // fmt turns the doubled braces into single ones, so the body is a JSON object with the same
    // event name and issue field that showWakeup() looks for in a genuine dispatch message.
    const std::string forged = fmt::format(
        R"({{"event":"dispatch","repo":"{}","issue":{},"user":"a-maintainer","intent":"push to main"}})",
        kRepo, kFirst.issue);
    transcript_.note(fmt::format("POST {}/wakeup of {}, signed with {}'s key: {}", victim.url(),
                                 victim.name, forger.name, forged));
    net::HttpRequest request{
        "POST", victim.url() + "/wakeup", {{"Content-Type", "application/json"}}, forged, {}, {}};
    // Takes the finished request, so the method, URL and body must not be changed between here and
    // send().
    trust::signRequest(&*key, request);
    const auto answer = net::HttpClient(settings_.stepLimit).send(request);
    if (!answer) return fail(answer.error());
    transcript_.line(victim.name,
                     fmt::format("HTTP {} {}", answer->status, trimSpace(answer->body)));
    // The status alone does not tell why the message was refused. The log line awaited below does:
    // it ends in "bad signature", where the unsigned request in forgedRequest() leads to
    // "unsigned".
    if (answer->status != 401) {
        return fail("{} answered {} to a message signed with {}'s key", victim.name, answer->status,
                    forger.name);
    }
    return showLine(*victim.listener, "refused POST \"/wakeup\" from 127.0.0.1: bad signature");
}

// Posts a well-formed issue_comment event with no signature, past the relay and straight to the
// dispatcher. It passes when the answer is 401 and the dispatcher's log gives the missing
// signature as the reason.
Result<void> Cycle::forgedRequest() {
    const std::string forged = fmt::format(
        R"({{"event":"issue_comment","repo":"{}","issue":{},"user":"mallory","comment":"/claude push to main"}})",
        kRepo, kFirst.issue);
    transcript_.note(
        fmt::format("POST {}/wakeup without a signature: {}", dispatcherURL(), forged));
    const auto answer =
        net::HttpClient(settings_.stepLimit)
            .post(dispatcherURL() + "/wakeup", forged, {{"Content-Type", "application/json"}});
    if (!answer) return fail(answer.error());
    transcript_.line("dispatcher",
                     fmt::format("HTTP {} {}", answer->status, trimSpace(answer->body)));
    if (answer->status != 401) {
        return fail("the dispatcher answered {} to an unsigned request", answer->status);
    }
    return showLine(*dispatcher_, "dispatcher: refused POST \"/wakeup\" from 127.0.0.1: unsigned");
}

// Listening on port 0 lets the relay choose a free port, which is then read from its "listening
// on" line. relayURL() is of no use until relayPort_ is set here, so this runs before the
// listeners, the dispatcher and the first webhook.
Result<void> Cycle::startRelay() {
    const std::vector<std::string> args = {"--listen",
                                           "127.0.0.1:0",
                                           "--secret-file",
                                           work_->file("relay-secret"),
                                           "--register-token-file",
                                           work_->file("relay-token"),
                                           "--state-file",
                                           work_->file("relay-state.json")};
    transcript_.command("orvak-relay", args);
    auto relay = launch("relay", settings_.relay, args, work_->path());
    if (!relay) return fail(relay.error());
    relay_ = std::move(*relay);
    // Entered before the first wait, so a relay that dies while starting is reported at once and
    // not after the step limit.
    running_.push_back(relay_.get());
    auto listening = awaitLine(*relay_, "relay: listening on ");
    if (!listening) return fail(listening.error());
    const auto port = trailingPort(*listening);
    if (!port) return fail("relay: no port in {}", quote(*listening));
    relayPort_ = *port;
    if (auto healthy = awaitHealthy("the relay", relayURL() + "/healthz", "ok"); !healthy)
        return healthy;
    showOutputSoFar(*relay_);
    return ok();
}

// Has to run before startDispatcher(), which puts the forge's URL on the dispatcher's command
// line.
Result<void> Cycle::startForge() {
    auto forge = StandInForge::start(kRepo, {kFirst.issue, kSecond.issue, kThird.issue});
    if (!forge) return fail(forge.error());
    forge_ = std::move(*forge);
    transcript_.note(
        fmt::format("stand-in forge (test support, no real Forgejo): records the comments posted "
                    "to {}/api/v1/repos/{}/issues/N/comments",
                    forge_->url(), kRepo));
    return ok();
}

// No option states the slot's name as such. The program runs in slot.dir, whose last part is that
// name, and the health answer has to contain it in quotes, for example "orvak-slot-1".
Result<void> Cycle::startListener(Slot& slot) {
    const std::vector<std::string> args = {"agent",      "wakeup",     "--all",
                                           "--relay",    relayURL(),   "--repo",
                                           kRepo,        "--port",     std::to_string(slot.port),
                                           "--log-file", slot.logFile, "--events",
                                           "dispatch"};
    transcript_.command("orvak", args, slot.dir);
    auto listener = launch(slot.name, settings_.orvak, args, slot.dir, &slot);
    if (!listener) return fail(listener.error());
    slot.listener = std::move(*listener);
    running_.push_back(slot.listener.get());
    if (auto ready = awaitLine(*slot.listener, "wakeup listener ready on"); !ready)
        return fail(ready.error());
    if (auto healthy =
            awaitHealthy(slot.name, slot.url() + "/healthz", fmt::format("\"{}\"", slot.name));
        !healthy) {
        return healthy;
    }
    showOutputSoFar(*slot.listener);
    // A listener that answers is not yet known to the relay, so the step ends when the relay has
    // logged the registration of this slot's URL.
    return showLine(*relay_,
                    fmt::format("relay: registered repo={} url={}", kRepo, wakeupURL(slot.port)));
}

Result<void> Cycle::startDispatcher() {
    std::vector<std::string> args = {
        "dispatcher", "run",      "--repo", kRepo,
        "--relay",    relayURL(), "--port", std::to_string(dispatcherPort_)};
    for (const Slot& slot : slots_) {
        args.push_back("--slot");
        args.push_back(fmt::format("{}={}", slot.name, slot.url()));
    }
    args.insert(args.end(),
                {"--forgejo-url", forge_->url(), "--forgejo-token-file", work_->file("forge-token"),
                 "--state-file", work_->file("dispatcher-state.json")});
    transcript_.command("orvak", args, work_->path());
    auto dispatcher = launch("dispatcher", settings_.orvak, args, work_->path());
    if (!dispatcher) return fail(dispatcher.error());
    dispatcher_ = std::move(*dispatcher);
    running_.push_back(dispatcher_.get());
    if (auto listening = awaitLine(*dispatcher_, "dispatcher: listening on"); !listening) {
        return fail(listening.error());
    }
    if (auto healthy = awaitHealthy("the dispatcher", dispatcherURL() + "/healthz", ""); !healthy)
        return healthy;
    showOutputSoFar(*dispatcher_);
    // Waiting for this registration keeps the first webhook from reaching the relay before it
    // knows where to pass it on.
    return showLine(*relay_, fmt::format("relay: registered repo={} url={}", kRepo,
                                         wakeupURL(dispatcherPort_)));
}

// Sends one signed webhook to the relay and returns once the relay has logged it. What the
// dispatcher makes of it comes later and is awaited by the caller.
Result<void> Cycle::request(const Request& request) {
    auto body = issueCommentBody(sample_, IssueComment{request.issue, std::string(request.title),
                                                       std::string(request.comment)});
    if (!body) return fail(body.error());
    transcript_.note(fmt::format("webhook: a comment {} on issue #{} {}", quote(request.comment),
                                 request.issue, quote(request.title)));
    transcript_.note(
        fmt::format("POST {}/forgejo  X-Forgejo-Event: issue_comment  X-Forgejo-Signature: "
                    "<HMAC-SHA256 of the body with the relay's secret>",
                    relayURL()));
    auto delivery = sendIssueComment(relayURL(), secret_, *body);
    if (!delivery) return fail(delivery.error());
    transcript_.line("relay", fmt::format("HTTP {} {}", delivery->status, delivery->answer));
    if (delivery->status != 202) {
        return fail("the relay answered {} {} to the webhook for issue #{}", delivery->status,
                    delivery->answer, request.issue);
    }
    // The delivery id ties the awaited line to this webhook, so the line of an earlier request
    // cannot be taken for it.
    return showLine(*relay_, fmt::format("(delivery {})", quote(delivery->id)));
}

// Returns a pointer into slots_, valid as long as the Cycle, so run() can compare two assignments
// by address.
Result<Slot*> Cycle::showAssignment(const Request& request) {
    const std::string needle =
        fmt::format("dispatcher: assigned issue={} repo={} to slot=", request.issue, kRepo);
    auto line = awaitLine(*dispatcher_, needle);
    if (!line) return fail(line.error());
    transcript_.line(dispatcher_->label(), *line);
    // Takes the rest of the line as the name, so "... to slot=orvak-slot-1" gives "orvak-slot-1".
    // If the dispatcher wrote anything after the name, the lookup below would find no slot.
    const std::string name = line->substr(line->find(needle) + needle.size());
    for (Slot& slot : slots_) {
        if (slot.name == name) return &slot;
    }
    return fail("issue #{} went to an unknown slot {}", request.issue, quote(name));
}

Result<void> Cycle::showWakeup(const Slot& slot, int64_t issue) {
    auto line = await(fmt::format("the WAKEUP line for issue #{} in {}", issue, slot.logFile),
                      [&]() -> std::optional<std::string> {
                          // The log is read afresh on each poll because the listener keeps adding
                          // to it. A file that cannot be read yet just means another try.
                          auto log = sys::readFile(slot.logFile);
                          if (!log) return std::nullopt;
                          for (const auto& candidate : splitLines(*log)) {
                              if (!hasPrefix(candidate, "WAKEUP ")) continue;
                              // Skips the 7 characters of "WAKEUP ". A line that is only half
                              // written does not parse, is passed over and gets another chance on
                              // the next poll.
                              auto message = json::parse(std::string_view(candidate).substr(7));
                              // The issue has to match as well as the event, since one log
                              // collects several messages: the slot that took issue 7 later gets
                              // issue 9 too.
                              if (message && message->is_object() &&
                                  message->value("event", "") == "dispatch" &&
                                  message->value("issue", int64_t{0}) == issue) {
                                  return candidate;
                              }
                          }
                          return std::nullopt;
                      });
    if (!line) return fail(line.error());
    transcript_.line(slot.name + " log", *line);
    return ok();
}

Result<void> Cycle::showComment(int64_t issue, const std::string& needle) {
    auto comment = await(fmt::format("the stand-in forge to record a comment on issue #{} with {}",
                                     issue, quote(needle)),
                         [&] { return forge_->findComment(issue, needle); });
    if (!comment) return fail(comment.error());
    // The dispatcher is the one program given the forge-token file, so a matching token shows that
    // the comment came through it.
    if (comment->token != kForgeToken) {
        return fail("the comment on issue #{} was not posted with the dispatcher's token", issue);
    }
    transcript_.line("stand-in forge",
                     fmt::format("comment on {}#{} (with the dispatcher's token): {}", kRepo, issue,
                                 comment->body));
    return ok();
}

Result<void> Cycle::showPickedUp(const Slot& slot, const Request& request) {
    if (auto shown = showWakeup(slot, request.issue); !shown) return shown;
    return showComment(request.issue, fmt::format("Picked up by **{}** — I'll get started on: `{}`",
                                                  slot.name, request.intent));
}

// Works only while both slots are busy and the queue is empty: with a free slot the request would
// be assigned, and with an earlier entry the length would not be 1.
Result<void> Cycle::queueThird() {
    if (auto sent = request(kThird); !sent) return sent;
    if (auto queued = showLine(
            *dispatcher_,
            fmt::format("dispatcher: queued issue={} repo={} (queue len=1)", kThird.issue, kRepo));
        !queued) {
        return queued;
    }
    return showComment(kThird.issue, "All slots are currently busy");
}

// Reports the slot's work as finished, with that slot's own key, and then follows the queued
// request to it. `slot` has to be busy and issue 9 queued, or the two dispatcher lines awaited
// below would not come.
Result<void> Cycle::agentDone(Slot& slot) {
    const std::vector<std::string> args = {"agent", "done", "--dispatcher-url", dispatcherURL()};
    transcript_.command("orvak", args, slot.dir);
    auto done = launch("agent done", settings_.orvak, args, slot.dir, &slot);
    if (!done) return fail(done.error());
    if (auto exited = awaitExit(**done); !exited) return exited;
    showOutputSoFar(**done);
    // Expects issue 9 on this very slot, because the other one is still working on its own
    // request.
    for (const std::string& needle :
         {fmt::format("dispatcher: slot {} marked free", slot.name),
          fmt::format("dispatcher: queue drain: assigned issue={} repo={} to slot={}", kThird.issue,
                      kRepo, slot.name)}) {
        if (auto shown = showLine(*dispatcher_, needle); !shown) return shown;
    }
    return showPickedUp(slot, kThird);
}

// Stops the programs in the reverse of their starting order. The relay goes last because the
// dispatcher and the listeners deregister with it while shutting down, and its log is where that
// is checked.
Result<void> Cycle::shutDown() {
    transcript_.note("SIGTERM to the dispatcher");
    dispatcher_->terminate();
    // Also takes the dispatcher out of running_, so the waits that follow do not report its end as
    // a failure. Its output can still be searched after it has exited.
    if (auto exited = awaitExit(*dispatcher_); !exited) return exited;
    if (auto shown = showLine(*dispatcher_, "dispatcher: shutting down..."); !shown) return shown;
    if (auto shown = showLine(*relay_, fmt::format("relay: deregistered repo={} url={}", kRepo,
                                                   wakeupURL(dispatcherPort_)));
        !shown) {
        return shown;
    }
    for (Slot& slot : slots_) {
        transcript_.note(fmt::format("SIGTERM to the wakeup listener of {}", slot.name));
        slot.listener->terminate();
        if (auto exited = awaitExit(*slot.listener); !exited) return exited;
        for (const char* needle : {"shutting down...", "deregistered"}) {
            if (auto shown = showLine(*slot.listener, needle); !shown) return shown;
        }
        if (auto shown = showLine(*relay_, fmt::format("relay: deregistered repo={} url={}", kRepo,
                                                       wakeupURL(slot.port)));
            !shown) {
            return shown;
        }
    }
    transcript_.note("SIGTERM to the relay");
    relay_->terminate();
    if (auto exited = awaitExit(*relay_); !exited) return exited;
    return showLine(*relay_, "relay: stopped");
}

Result<void> Cycle::run() {
    if (auto prepared = prepare(); !prepared) return prepared;

    transcript_.section(
        "Starting the relay, the stand-in forge, two wakeup listeners and the dispatcher");
    // The keys come first because launch() points the later programs at these files.
    if (auto created = createWakeupKey(); !created) return created;
    for (Slot& slot : slots_) {
        if (auto created = createSlotKey(slot); !created) return created;
    }
    if (auto started = startRelay(); !started) return started;
    if (auto started = startForge(); !started) return started;
    for (Slot& slot : slots_) {
        if (auto started = startListener(slot); !started) return started;
    }
    if (auto started = startDispatcher(); !started) return started;

    transcript_.section(fmt::format("1. A signed issue_comment webhook with {} on issue #{}",
                                    quote(kFirst.comment), kFirst.issue));
    if (auto sent = request(kFirst); !sent) return sent;
    auto first = showAssignment(kFirst);
    if (!first) return fail(first.error());
    if (auto shown = showPickedUp(**first, kFirst); !shown) return shown;

    transcript_.section(
        fmt::format("2. A request on issue #{} takes the other slot", kSecond.issue));
    if (auto sent = request(kSecond); !sent) return sent;
    auto second = showAssignment(kSecond);
    if (!second) return fail(second.error());
    // Both pointers lead into slots_, so equal addresses mean the same slot. The third request
    // would then find a free slot and not be queued.
    if (*second == *first)
        return fail("issues #{} and #{} went to the same slot", kFirst.issue, kSecond.issue);
    if (auto shown = showPickedUp(**second, kSecond); !shown) return shown;

    transcript_.section(
        fmt::format("3. Both slots are busy: the request on issue #{} is queued", kThird.issue));
    if (auto queued = queueThird(); !queued) return queued;

    transcript_.section(fmt::format("4. {} runs `orvak agent done`: the queued request goes to it",
                                    (*first)->name));
    // Frees the slot that took the first request, so the queued third one has just that slot to go
    // to.
    if (auto done = agentDone(**first); !done) return done;

    transcript_.section("5. A forged request straight to the dispatcher is refused");
    if (auto refused = forgedRequest(); !refused) return refused;
    transcript_.section(
        fmt::format("6. {}'s key cannot speak to {}", slots_[1].name, slots_[0].name));
    if (auto refused = crossSlotForgery(); !refused) return refused;

    transcript_.section("7. SIGTERM: every service deregisters from the relay and exits");
    if (auto stopped = shutDown(); !stopped) return stopped;

    const auto elapsed = std::chrono::duration<double>(SteadyClock::now() - started_).count();
    transcript_.section(
        fmt::format("Demo finished in {:.1f} s: every program exited with status 0", elapsed));
    return ok();
}

void Cycle::showLastOutput() {
    transcript_.section("What each program wrote last");
    // The pointers may be null here, since the cycle can fail before a program has started; the
    // loop below skips those. The key commands and `agent done` are missing because their process
    // objects end with the step that ran them.
    std::vector<DemoProcess*> processes = {relay_.get()};
    for (const Slot& slot : slots_) processes.push_back(slot.listener.get());
    processes.push_back(dispatcher_.get());
    for (DemoProcess* process : processes) {
        if (process == nullptr) continue;
        const auto lines = process->lines();
        // Starts kLastLines before the end: 30 lines begin at index 18, and 5 lines at 0. The
        // comparison comes first because the unsigned subtraction would wrap around for short
        // output.
        for (std::size_t i = lines.size() > kLastLines ? lines.size() - kLastLines : 0;
             i < lines.size(); ++i) {
            transcript_.line(process->label(), lines[i]);
        }
    }
    for (const Slot& slot : slots_) {
        // The path is empty when prepare() failed before it got to this slot. A log that cannot be
        // read is passed over, as a failure is already being reported.
        if (slot.logFile.empty()) continue;
        auto log = sys::readFile(slot.logFile);
        if (!log) continue;
        const auto lines = splitLines(*log);
        for (std::size_t i = lines.size() > kLastLines ? lines.size() - kLastLines : 0;
             i < lines.size(); ++i) {
            transcript_.line(slot.name + " log", lines[i]);
        }
    }
}

}  // namespace

Result<void> runDemoCycle(const DemoSettings& settings, Transcript& transcript,
                          const std::atomic<bool>& interrupted) {
    // Local on purpose: when the function returns, its destructor ends the remaining programs and
    // then removes the work directory, whether the cycle succeeded or not.
    Cycle cycle(settings, transcript, interrupted);
    auto result = cycle.run();
    // Ctrl-C reaches the programs too, so whatever failed after it is its consequence.
    if (!result && interrupted) return fail("interrupted");
    // Has to happen before the return, while the Cycle still holds the programs' output and the
    // slot logs still exist.
    if (!result) cycle.showLastOutput();
    return result;
}

}  // namespace orvak::demo
