/*
 * Runs one crash soak from start to verdict. World owns two real child processes, relay and
 * dispatcher, and the fakes around them; webhooks go from the sender to the relay, through the
 * recording proxy to the dispatcher, and on to slot listeners in this process. Each webhook
 * carries a numbered marker, and every check is a comparison of marker sets: acknowledged by the
 * relay, answered by the dispatcher, seen at a slot, still queued. The order matters: load and
 * kills first, then the drain, then the dispatcher's end, and only then the count of outcomes.
 */
#include "soak/crash_soak.h"

#include <csignal>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "soak/wakeup_proxy.h"
#include "soak/webhook_sender.h"
#include "support/child_process.h"
#include "support/fake_forge.h"
#include "support/fake_slot_listener.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/test_wakeup_key.h"
#include "sys/files.h"

namespace orvak::soak {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::freePort;
using testing::Stream;

constexpr const char* kRepo = "soak/app";
// Written to the relay's secret file and also given to the sender, which signs with it; the two
// must agree or the first webhooks are refused.
constexpr const char* kSecret = "soak-webhook-secret";
constexpr const char* kToken = "soak-registration-token";
// Also the number of opening webhooks: markers 0 to 7 open issues 1 to 8, and the stream goes on
// from marker 8.
constexpr int64_t kSlots = 8;
constexpr auto kStartLimit = 30s;

// The dispatcher's state file as JSON; discarded when it is missing or does not parse.
nlohmann::json readState(const std::string& path) {
    const auto text = sys::readFile(path);
    // A missing file becomes empty text, which is not valid JSON, and the false argument turns a
    // parse error into a discarded value instead of an exception.
    return nlohmann::json::parse(text ? *text : std::string(), nullptr, false);
}

// The processes and fakes of one soak.
class World {
public:
    // Both ports are picked once and kept for the whole soak, so a restarted program comes back at
    // the address its peers already use.
    World()
        : relayPort_(freePort()),
          dispatcherPort_(freePort()),
          proxy_(relayURL(), fmt::format("http://127.0.0.1:{}", dispatcherPort_),
                 testing::testDispatcherKey()) {
        dir_.writeFile("relay/secret", std::string(kSecret) + "\n", 0600);
        dir_.writeFile("relay/token", std::string(kToken) + "\n", 0600);
        for (int64_t i = 1; i <= kSlots; ++i) {
            slots_.push_back(
                std::make_unique<testing::FakeSlotListener>(fmt::format("orvak-slot-{}", i)));
            slots_.back()->answerHeldFromRecords();
        }
    }

    std::string relayURL() const { return fmt::format("http://127.0.0.1:{}", relayPort_); }
    std::string stateFile() const { return dir_.file("dispatcher-state.json"); }
    const WakeupProxy& proxy() const { return proxy_; }
    // Valid only after startRelay(); the reference ends with the next startRelay(), which replaces
    // the object. The same holds for dispatcher() and startDispatcher().
    ChildProcess& relay() { return *relay_; }
    ChildProcess& dispatcher() { return *dispatcher_; }
    const testing::FakeForge& forge() const { return forge_; }
    const std::vector<std::unique_ptr<testing::FakeSlotListener>>& slots() const { return slots_; }

    // Serves the first start and each restart. Port and state file stay the same, so the new
    // process finds what the killed one had saved.
    void startRelay() {
        testing::ChildOptions options;
        // Settings inherited from the caller's shell are removed, leaving the flags below to
        // configure the relay.
        options.unsetEnv = {"ORVAK_RELAY_SECRET",      "ORVAK_RELAY_TOKEN",
                            "ORVAK_RELAY_LISTEN",      "ORVAK_RELAY_STATE_FILE",
                            "ORVAK_RELAY_SECRET_FILE", "ORVAK_RELAY_REGISTER_TOKEN_FILE"};
        options.env = {{"ORVAK_WAKEUP_KEY", testing::kTestWakeupKeyHex}};
        relay_ =
            start(ORVAK_SOAK_RELAY_BINARY,
                  {"--listen", fmt::format("127.0.0.1:{}", relayPort_), "--secret-file",
                   dir_.file("relay/secret"), "--register-token-file", dir_.file("relay/token"),
                   "--state-file", dir_.file("relay/relay-state.json")},
                  options, "relay: listening on ");
    }

    // Starts or restarts the dispatcher on the same port and state file. Its --relay is the proxy
    // and not the relay itself, which is how the proxy gets to replace the registered URL and see
    // the deliveries.
    void startDispatcher() {
        testing::ChildOptions options;
        // HOME points into the temporary directory, so the run does not pick up files from the
        // user's real home.
        options.env = {{"HOME", dir_.path()},
                       {"ORVAK_ADVERTISE_ADDR", "127.0.0.1"},
                       {"ORVAK_RELAY_TOKEN", kToken},
                       {"ORVAK_WAKEUP_KEY", testing::kTestWakeupKeyHex},
                       {"FORGEJO_TOKEN", "soak-forge-token"}};
        options.unsetEnv = {"MATRIX_TOKEN", "MATRIX_BOT_TOKEN", "MATRIX_SYNC_TOKEN",
                            "ORVAK_CREDENTIALS_PATH"};
        std::vector<std::string> args = {
            "dispatcher",    "run",        "--repo",       kRepo,
            "--relay",       proxy_.url(), "--port",       std::to_string(dispatcherPort_),
            "--forgejo-url", forge_.url(), "--state-file", stateFile()};
        for (const auto& slot : slots_) args.insert(args.end(), {"--slot", slot->slotFlag()});
        // Assigning the new child destroys the object of the previous one, along with the output
        // read through it.
        dispatcher_ = start(ORVAK_BINARY, args, options,
                            fmt::format("dispatcher: listening on :{}\n", dispatcherPort_));
    }

    // Kills a program with SIGKILL and waits for its end.
    static void kill(ChildProcess& child) {
        // SIGKILL cannot be caught, so the program gets no chance to save or finish anything.
        // Waiting for its end matters as well: the restart needs the port free and the state file
        // no longer being written.
        child.signal(SIGKILL);
        if (!child.wait(20s)) throw std::runtime_error("a killed program did not end");
    }

    // Stops a program with SIGTERM; whether it ended within the bound.
    static bool terminate(ChildProcess& child) {
        // Unlike kill(), this lets the program shut down in its own way. A timeout is returned and
        // not thrown, so the counts are still printed before the soak fails.
        child.signal(SIGTERM);
        return child.wait(30s).has_value();
    }

private:
    // Returns only once the program has written its ready text to stderr, so callers can send
    // requests at once. If that takes longer than kStartLimit, the exception carries the program's
    // stderr, which ends up in the FAIL line.
    static std::unique_ptr<ChildProcess> start(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const testing::ChildOptions& options,
                                               const std::string& ready) {
        auto child = ChildProcess::start(program, args, options);
        if (!child) throw std::runtime_error(child.error().message());
        if (!(*child)->waitForOutput(ready, kStartLimit, Stream::Stderr)) {
            throw std::runtime_error(program + " did not start:\n" + (*child)->readStderr());
        }
        return std::move(*child);
    }

    // Members are destroyed in reverse order: the child processes go first, then the proxy, the
    // slots and the forge they talk to, and the directory with their files last.
    testing::TempDir dir_;
    const std::uint16_t relayPort_;
    const std::uint16_t dispatcherPort_;
    testing::FakeForge forge_;
    std::vector<std::unique_ptr<testing::FakeSlotListener>> slots_;
    // Must stay below the two ports, because its constructor arguments are built from them and
    // members are initialised in declaration order.
    WakeupProxy proxy_;
    std::unique_ptr<ChildProcess> relay_;
    std::unique_ptr<ChildProcess> dispatcher_;
};

// What became of each request (by marker): the WAKEUP lines the slots' listeners write for it
// (one per slot and request id, as a listener announces an id once), the forge acknowledgements
// naming it, and whether the state file still holds it queued.
struct Outcomes {
    // Marker to pairs of slot name and request id. The same id twice at orvak-slot-1 counts as one
    // line; that id at orvak-slot-1 and orvak-slot-2 counts as two, a duplicate.
    std::map<int64_t, std::set<std::pair<std::string, std::string>>> announced;
    std::map<int64_t, std::size_t> acknowledgements;
    std::set<int64_t> queued;

    std::size_t lines(int64_t marker) const {
        // A lookup with find leaves the map unchanged, so a marker nobody announced gives 0
        // without gaining an entry.
        const auto found = announced.find(marker);
        return found == announced.end() ? 0 : found->second.size();
    }
    std::size_t acks(int64_t marker) const {
        const auto found = acknowledgements.find(marker);
        return found == acknowledgements.end() ? 0 : found->second;
    }
};

// Gathers the evidence from the slots, the forge and the state file. Call it when the dispatcher
// has ended, or a request may move from the queue to a slot between the reads. If the file does
// not parse, stateParsed is false and queued stays empty.
Outcomes outcomesOf(const World& world, bool& stateParsed) {
    Outcomes out;
    for (const auto& slot : world.slots()) {
        for (const auto& message : slot->wakeups()) {
            if (!message.is_object() || message.value("event", "") != "dispatch") continue;
            const int64_t marker = markerIn(message.value("intent", ""));
            if (marker < 0) continue;
            // A message without an id would be announced each time it comes.
            std::string id = message.value("request_id", "");
            // The set's size grows with each insertion, so messages without an id get unnamed-0,
            // unnamed-1 and so on, and none of them merge.
            if (id.empty()) id = fmt::format("unnamed-{}", out.announced[marker].size());
            out.announced[marker].emplace(slot->name(), id);
        }
    }
    for (const auto& comment : world.forge().comments()) {
        // Forge comments without a marker give -1 and are left out; two comments naming soak-12
        // make its count 2.
        if (const int64_t marker = markerIn(comment.body); marker >= 0) {
            ++out.acknowledgements[marker];
        }
    }
    const auto state = readState(world.stateFile());
    stateParsed = !state.is_discarded() && state.is_object();
    if (stateParsed && state.contains("queue") && state["queue"].is_array()) {
        for (const auto& item : state["queue"]) {
            // The shape is checked step by step because get<std::string>() throws on a value of
            // another type.
            if (item.is_object() && item.contains("intent") && item["intent"].is_string()) {
                if (const int64_t marker = markerIn(item["intent"].get<std::string>());
                    marker >= 0) {
                    out.queued.insert(marker);
                }
            }
        }
    }
    return out;
}

// The markers in wanted but not in have, in ascending order because the set is walked in order.
std::vector<int64_t> missing(const std::set<int64_t>& wanted, const std::set<int64_t>& have) {
    std::vector<int64_t> out;
    for (const int64_t marker : wanted) {
        if (have.count(marker) == 0) out.push_back(marker);
    }
    return out;
}

// Keeps the report short: 12 markers from 8 on give soak-8 to soak-17, then an ellipsis.
std::string sample(const std::vector<int64_t>& markers) {
    std::string text;
    for (std::size_t i = 0; i < markers.size() && i < 10; ++i) {
        text += fmt::format("{}soak-{}", i == 0 ? "" : ", ", markers[i]);
    }
    return markers.size() > 10 ? text + ", ..." : text;
}

}  // namespace

bool runCrashSoak(const SoakSettings& settings, std::ostream& out) {
    const bool killDispatcher = settings.victim == Victim::Dispatcher;
    const char* victimName = killDispatcher ? "dispatcher" : "relay";
    out << fmt::format("soak: {} killed with SIGKILL {} times, {} webhooks/s, seed {}\n",
                       victimName, settings.kills, settings.webhooksPerSecond, settings.seed)
        << std::flush;
    // The seed fixes the waits between kills only; the moment a kill hits inside the programs
    // still varies from run to run.
    std::mt19937 random(settings.seed);
    // Both ends are included, and minUptime must not be greater than maxUptime.
    std::uniform_int_distribution<int64_t> uptime(settings.minUptime.count(),
                                                  settings.maxUptime.count());
    try {
        World world;
        // The relay comes first because the dispatcher registers with it, by way of the proxy.
        world.startRelay();
        world.startDispatcher();
        // Declared after world, so it is destroyed first, also when an exception leaves this
        // block: its threads are joined before the World they send to goes away.
        WebhookSender sender(world.relayURL(), kSecret, kRepo, kSlots);
        // Each slot takes one issue first; later comments on those issues are follow-ups.
        for (int64_t marker = 0; marker < kSlots; ++marker) {
            // Sent one at a time with nothing being killed yet, so a refusal here means a broken
            // setup and ends the soak.
            if (!sender.sendOne(marker))
                throw std::runtime_error("the first webhooks were refused");
        }
        for (const auto& slot : world.slots()) {
            // Each slot must hold its first request before the load starts; the limit of 20 s
            // applies to each slot in turn.
            if (!slot->waitForWakeups(1, 20s)) {
                throw std::runtime_error("a slot got no first request:\n" +
                                         world.dispatcher().readStderr());
            }
        }
        // Markers below kSlots are used up, and a marker sent twice would look like a duplicate.
        sender.start(settings.webhooksPerSecond, kSlots);
        int stateChecks = 0;
        int stateFailures = 0;
        const auto began = std::chrono::steady_clock::now();
        for (int kill = 1; kill <= settings.kills; ++kill) {
            std::this_thread::sleep_for(std::chrono::milliseconds(uptime(random)));
            if (killDispatcher) {
                World::kill(world.dispatcher());
                ++stateChecks;
                // Read between the kill and the restart, while no dispatcher is running, so this
                // is exactly what the killed process left behind. A missing file counts as a
                // failure too.
                const auto state = readState(world.stateFile());
                if (state.is_discarded() || !state.is_object()) {
                    ++stateFailures;
                    out << fmt::format("  kill {}: the state file does not parse\n", kill);
                }
                world.startDispatcher();
            } else {
                World::kill(world.relay());
                world.startRelay();
            }
            out << fmt::format("  kill {} of {}: {} webhooks acknowledged so far\n", kill,
                               settings.kills, sender.counts().accepted)
                << std::flush;
        }
        // Joins the sender's threads, so the acknowledged set copied below is final.
        sender.stop();
        const auto loadTime = std::chrono::steady_clock::now() - began;
        const std::set<int64_t> acknowledged = sender.acknowledged();
        const auto drainEnd = std::chrono::steady_clock::now() + settings.drainLimit;
        // The wanted set is fixed by now and the proxy's set only grows, so lost can only shrink.
        // Whatever is left at drainEnd fails the soak.
        std::vector<int64_t> lost = missing(acknowledged, world.proxy().answered());
        auto nextReport = std::chrono::steady_clock::now() + 5s;
        while (!lost.empty() && std::chrono::steady_clock::now() < drainEnd) {
            std::this_thread::sleep_for(200ms);
            lost = missing(acknowledged, world.proxy().answered());
            if (std::chrono::steady_clock::now() >= nextReport) {
                nextReport += 5s;
                out << fmt::format(
                           "  waiting: {} acknowledged webhooks not yet at the dispatcher\n",
                           lost.size())
                    << std::flush;
            }
        }
        // Now minus began minus loadTime is the time since the load ended: 63 s in all after 60 s
        // of load gives 3 s.
        const auto drainTime = std::chrono::steady_clock::now() - began - loadTime;
        const net::HttpClient client(10s);
        // Fetched while the relay still runs; the answer is only printed and has no part in the
        // verdict.
        const auto stats = client.get(world.relayURL() + "/stats");
        // Stopped before the outcomes are read, so that the state file is final. The slots and the
        // forge live in this process and can still be asked.
        const bool dispatcherStopped = World::terminate(world.dispatcher());
        bool finalStateParsed = false;
        const Outcomes outcomes = outcomesOf(world, finalStateParsed);
        std::vector<int64_t> once;
        std::vector<int64_t> queuedOnly;
        std::vector<int64_t> unassigned;
        std::vector<int64_t> duplicated;
        std::vector<int64_t> acksMissing;
        std::vector<int64_t> acksDuplicated;
        // The line count puts each marker in exactly one of once, duplicated, queuedOnly and
        // unassigned; the acknowledgement lists are separate. One line and two acknowledgements,
        // for example, lands in once and in acksDuplicated.
        for (const int64_t marker : acknowledged) {
            const std::size_t lines = outcomes.lines(marker);
            if (lines == 1) once.push_back(marker);
            if (lines > 1) duplicated.push_back(marker);
            // The queue is consulted only when no slot has the request; one that is both at a slot
            // and still queued is judged by its lines.
            if (lines == 0 && outcomes.queued.contains(marker)) queuedOnly.push_back(marker);
            if (lines == 0 && !outcomes.queued.contains(marker)) unassigned.push_back(marker);
            // A request that is still queued is not expected to have an acknowledgement, so only
            // those at a slot are looked at.
            if (lines > 0 && outcomes.acks(marker) == 0) acksMissing.push_back(marker);
            if (outcomes.acks(marker) > 1) acksDuplicated.push_back(marker);
        }
        const bool relayStopped = World::terminate(world.relay());

        const SenderCounts counts = sender.counts();
        const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
        out << fmt::format(
            "webhooks sent: {} in {:.1f} s; answered 202: {}; refused: {}; unanswered (relay "
            "down): {}\n",
            counts.sent, seconds(loadTime), counts.accepted, counts.refused, counts.unanswered);
        // With 5000 acknowledged and 3 lost this prints 4997 of 5000. Lost here means not answered
        // 200 by the dispatcher; the later line about WAKEUP lines counts a different loss.
        out << fmt::format(
            "answered 202 and answered 200 by the dispatcher: {} of {} ({} s after the last "
            "webhook); lost: {}{}\n",
            acknowledged.size() - lost.size(), acknowledged.size(),
            static_cast<int>(seconds(drainTime)), lost.size(),
            lost.empty() ? "" : " (" + sample(lost) + ")");
        out << fmt::format("deliveries the dispatcher answered 200 more than once: {}\n",
                           world.proxy().repeats());
        if (killDispatcher) {
            out << fmt::format("dispatcher state file parsed after {} of {} kills\n",
                               stateChecks - stateFailures, stateChecks);
        }
        const auto listed = [](const std::vector<int64_t>& markers) {
            return markers.empty() ? std::string() : " (" + sample(markers) + ")";
        };
        out << fmt::format(
            "answered 202, WAKEUP lines at the slots: exactly one: {} of {}; queued: {}; lost: "
            "{}{}; duplicated: {}{}\n",
            once.size(), acknowledged.size(), queuedOnly.size(), unassigned.size(),
            listed(unassigned), duplicated.size(), listed(duplicated));
        out << fmt::format(
            "forge acknowledgements naming a request at a slot: lost: {}{}; duplicated: {}{}\n",
            acksMissing.size(), listed(acksMissing), acksDuplicated.size(), listed(acksDuplicated));
        if (stats && stats->status == 200) out << "relay /stats: " << stats->body;
        if (!unassigned.empty()) {
            // What the dispatcher said about requests it did not hand on.
            std::istringstream log(world.dispatcher().readStderr());
            std::string line;
            int shown = 0;
            while (std::getline(log, line) && shown < 20) {
                if (line.find("unreachable") != std::string::npos ||
                    line.find("failed") != std::string::npos ||
                    line.find("shutting down") != std::string::npos) {
                    out << "  dispatcher log: " << line << "\n";
                    ++shown;
                }
            }
        }
        // Queued requests, repeated deliveries and the forge acknowledgement counts are reported
        // above but do not decide the result. Both programs must also have ended after SIGTERM
        // within the bound.
        const bool passed = lost.empty() && stateFailures == 0 && unassigned.empty() &&
                            duplicated.empty() && finalStateParsed && dispatcherStopped &&
                            relayStopped;
        out << (passed ? "PASS\n" : "FAIL\n") << std::flush;
        return passed;
    } catch (const std::exception& error) {
        // Setup errors and failed restarts arrive here, so the caller sees false and no exception
        // derived from std::exception.
        out << "FAIL: " << error.what() << "\n";
        return false;
    }
}

}  // namespace orvak::soak
