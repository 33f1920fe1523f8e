// The built program's `agent wakeup` listener: start-up and auto-detection, the log file, the HTTP
// routes, the Matrix loop, shutdown on a signal and a port already in use.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "support/child_process.h"
#include "support/fake_homeserver.h"
#include "support/fake_http_server.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/test_wakeup_key.h"
#include "sys/unique_fd.h"
#include "trust/request_signature.h"

namespace orvak {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::CommandResult;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::freePort;
using testing::Stream;

// A TCP socket bound to 0.0.0.0:`port` (0: any free port) and listening.
sys::UniqueFd listeningSocket(std::uint16_t port) {
    // Close-on-exec keeps this socket out of the listener processes the tests start. An inherited
    // copy would keep the port taken for as long as such a child ran.
    sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return fd;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    // SO_REUSEADDR is not set, so a port that is merely in use somewhere counts as taken. Every
    // failure yields an empty descriptor, which lets callers use the result as a plain yes or no.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 4) != 0) {
        return {};
    }
    return fd;
}

// After a bind to port 0 only the kernel knows the number it chose, so it is read back from the
// socket and turned into host byte order. 0 means the lookup failed.
std::uint16_t boundPort(const sys::UniqueFd& fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// Polls `condition` until it holds or `limit` passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
    // The steady clock keeps the limit right when the wall clock is changed during a run.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the deadline is looked at, so it runs at least once even with
    // a limit of zero. The time it takes itself counts too: one slow call can carry the wait past
    // `limit`.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The whole file, or "" when it cannot be read.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A stream that failed to open gives an iterator equal to the end iterator at once, hence the
    // empty string. Callers that poll therefore cannot tell a missing file from an empty one.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The mask drops the file type and keeps the permission, set-id and sticky bits, so a regular file
// created 0600 compares equal to 0600. A file that cannot be examined gives 0, which never passes
// that comparison.
mode_t fileMode(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Each test gets its own temporary directory and relay. `start` records the port and slot of the
// listener it launched, and `send` and `registrationBody` read them, so with several listeners in
// one test they refer to the last one.
class AgentWakeupE2E : public ::testing::Test {
protected:
    // Any method on /register succeeds by default, which covers both registering and
    // deregistering. A test that needs a failure adds an answer for just POST or DELETE and leaves
    // the other one working.
    AgentWakeupE2E() { relay_.on("*", "/register", FakeResponse::text(200, "")); }

    // Options for a child running in `relative` under the temporary directory.
    testing::ChildOptions optionsIn(const std::string& relative) {
        // The directory name matters: the listener derives its slot from an `orvak-slot-N`
        // component of the path it runs in, so `relative` decides whether a test runs inside a
        // worktree.
        const std::string dir = tmp_.file(relative);
        std::filesystem::create_directories(dir);
        testing::ChildOptions options;
        options.cwd = dir;
        // HOME points into the temporary directory, so the credentials file a test writes under
        // `home/.config/orvak` is the one in effect, not that of the user running the tests. PWD
        // is set to agree with the working directory.
        options.env = {{"HOME", tmp_.file("home")},
                       {"PWD", dir},
                       {"ORVAK_ADVERTISE_ADDR", "127.0.0.1"},
                       {"ORVAK_RELAY_URL", relay_.url()},
                       {"ORVAK_WAKEUP_KEY", testing::kTestWakeupKeyHex}};
        // Values exported in the shell that runs the tests would otherwise reach the child and
        // change its Matrix set-up. Tests that want one of them add it to `env` themselves.
        options.unsetEnv = {"MATRIX_TOKEN", "ORVAK_CREDENTIALS_PATH", "ORVAK_MATRIX_HOMESERVER"};
        return options;
    }

    // Starts `orvak agent wakeup <args>` in `relative` and waits until it answers on `port`.
    std::unique_ptr<ChildProcess> start(const std::string& relative, std::vector<std::string> args,
                                        std::uint16_t port,
                                        const testing::ChildOptions* custom = nullptr) {
        // `args` is taken by value, so putting the subcommand in front leaves the caller's list as
        // it was.
        args.insert(args.begin(), {"agent", "wakeup"});
        auto child =
            ChildProcess::start(ORVAK_BINARY, args, custom ? *custom : optionsIn(relative));
        if (!child) {
            ADD_FAILURE() << child.error().message();
            return nullptr;
        }
        // Both must be set before the polling below, because `get` reads them. Clearing the slot
        // keeps requests to a new listener from being signed with the key of the one before it.
        port_ = port;
        slot_.clear();
        // The output line alone is not enough, as the socket may not accept connections yet when
        // it appears. The health check closes that gap; it goes out unsigned, since the slot is
        // still unknown here.
        const bool ready =
            (*child)->waitForOutput("wakeup listener ready on :", 30s, Stream::Stderr) &&
            eventually([&] { return get("/healthz").status == 200; });
        // A listener that never became ready is recorded as a failure, but the child is still
        // returned. A caller's `ASSERT_TRUE(child)` therefore only catches a process that could
        // not be started.
        EXPECT_TRUE(ready) << (*child)->readStderr();
        // What is sent to it from now on is signed with its slot's key, as the relay and the
        // dispatcher sign theirs.
        if (ready) {
            // Parsing without exceptions turns a bad or empty body into a discarded value, which
            // is not an object. A listener without a slot answers with an empty body, so `slot_`
            // stays empty and later requests go out unsigned.
            const auto health = nlohmann::json::parse(get("/healthz").body, nullptr, false);
            if (health.is_object() && health.contains("slot")) {
                slot_ = health["slot"].get<std::string>();
            }
        }
        return std::move(*child);
    }

    // Sends a request to the listener, signed with its slot's key as the relay and the dispatcher
    // sign theirs; status 0 when it cannot be reached.
    net::HttpResponse send(const std::string& method, const std::string& path,
                           std::string body = {}) const {
        net::HttpRequest request;
        request.method = method;
        request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
        request.body = std::move(body);
        // Two GETs of one second would carry the same signature: a nonce makes each its own, as
        // `agent pending` does.
        if (method == "GET") {
            request.url += (path.find('?') == std::string::npos ? "?nonce=" : "&nonce=") +
                           std::to_string(++nonce_);
        }
        // Signing comes last, once method, URL with its nonce and body are final; a change after
        // this point would no longer match the signature.
        if (!slot_.empty()) {
            const trust::WakeupKey key = testing::testSlotKey(slot_);
            trust::signRequest(&key, request);
        }
        auto response = net::HttpClient(10s).send(request);
        return response ? *response : net::HttpResponse{};
    }
    net::HttpResponse get(const std::string& path) const { return send("GET", path); }
    void post(std::string body) const {
        // A failed ASSERT leaves only this helper, not the test that called it. The test goes on,
        // and its later checks may fail as a consequence.
        ASSERT_EQ(send("POST", "/wakeup", std::move(body)).status, 200);
    }

    // Sends SIGTERM and expects a clean exit with status 0.
    static void stop(ChildProcess& child, int signal = SIGTERM) {
        child.signal(signal);
        // The wait gives no value when the child is still running after the limit, which is told
        // apart from an exit with a wrong status. As in `post`, the ASSERT ends only this helper.
        const auto status = child.wait(60s);
        ASSERT_TRUE(status.has_value()) << "still running: " << child.readStderr();
        EXPECT_EQ(status->code, 0) << child.readStderr();
    }

    // The registration of a wildcard listener of `slot` (by default the one last started) on
    // `port`.
    std::string registrationBody(std::uint16_t port, const std::string& slot = {}) const {
        return R"({"repo":"dorvel/orvak","url":"http://127.0.0.1:)" + std::to_string(port) +
               R"(/wakeup","slot":")" + (slot.empty() ? slot_ : slot) + R"("})";
    }

    // Members are destroyed in reverse order, so the relay goes before the directory. The child
    // processes are locals of the test bodies and are gone before either.
    testing::TempDir tmp_;
    FakeHttpServer relay_;
    std::uint16_t port_ = 0;
    std::string slot_;  // the slot of the listener last started, once it answered
    // Mutable so that the const `send` can count. It is not reset by `start`, so no two GETs of a
    // test share a nonce, even across listeners.
    mutable int nonce_ = 0;
};

TEST_F(AgentWakeupE2E, WithoutIssueBranchOrAllItFailsBeforeAnythingElse) {
    // The second directory lies inside a worktree: detecting a slot does not stand in for choosing
    // what to listen to.
    for (const std::string dir : {"plain", "orvak-slot-3/src"}) {
        SCOPED_TRACE(dir);
        const CommandResult result =
            testing::runCommand(ORVAK_BINARY, {"agent", "wakeup"}, optionsIn(dir), 60s);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with(
            "Error: one of --issue, --branch, or --all is required\nUsage:\n"))
            << result.err;
        // The message is expected twice, once ahead of the usage text and once as the very last
        // line.
        EXPECT_TRUE(result.err.ends_with("\none of --issue, --branch, or --all is required\n"))
            << result.err;
    }
    // The relay counts over both runs, so this shows that neither of them tried to register.
    EXPECT_EQ(relay_.requestCount(), 0u);
}

TEST_F(AgentWakeupE2E, HelpShowsTheLongDescription) {
    const CommandResult result =
        testing::runCommand(ORVAK_BINARY, {"agent", "wakeup", "--help"}, optionsIn("plain"), 60s);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.out.starts_with(
        "Starts an HTTP server that writes a WAKEUP line for each incoming notification.\n"
        "Registers with the relay on startup and deregisters on clean exit (SIGINT/SIGTERM).\n\n"))
        << result.out;
    EXPECT_NE(result.out.find("unaffected. To reconfigure the filter, restart Monitor with a "
                              "different grep \xe2\x80\x94\n"),
              std::string::npos);
    EXPECT_NE(result.out.find("  orvak agent wakeup --all --events dispatch,action_run\n\nUsage:\n"
                              "  orvak agent wakeup [flags]\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("      --allow-sender stringArray"), std::string::npos) << result.out;
}

// Inside a worktree with nothing but --all: the slot, its port and the default log file.
TEST_F(AgentWakeupE2E, InsideAWorktreeEverythingIsDetected) {
    std::mt19937 random(std::random_device{}());
    int slot = 0;
    std::string logPath;
    for (int attempt = 0; attempt < 20 && slot == 0; ++attempt) {
        // The detected port is the slot number plus 19998, so this range maps to ports 49999 to
        // 64998. All of them fit in 16 bits and the cast below loses nothing.
        const int candidate = std::uniform_int_distribution<int>(30001, 45000)(random);
        const std::string path = "/tmp/wakeup-orvak-slot-" + std::to_string(candidate) + ".log";
        // A log that already exists is passed over, because the listener would append to it and
        // the clean-up would delete it. The probe socket is a temporary that lives only for this
        // condition, so the port is free again when the listener starts.
        if (!std::filesystem::exists(path) &&
            listeningSocket(static_cast<std::uint16_t>(candidate + 19998))) {
            slot = candidate;
            logPath = path;
        }
    }
    ASSERT_NE(slot, 0) << "no free slot port found";
    // The log lies in /tmp, outside the temporary directory, so nothing else removes it. A
    // destructor does so even when an ASSERT leaves the test early, and as `child` is declared
    // later it is destroyed before the file is removed.
    struct Cleanup {
        std::string path;
        ~Cleanup() { std::filesystem::remove(path); }
    } cleanup{logPath};
    const auto port = static_cast<std::uint16_t>(slot + 19998);
    const std::string name = "orvak-slot-" + std::to_string(slot);

    // The listener runs two levels below the worktree's top, so the slot must be found in a parent
    // directory. No `--port` is passed: `port` only tells the test where the listener is expected.
    auto child = start(name + "/a/b", {"--all"}, port);
    ASSERT_TRUE(child);
    EXPECT_EQ(get("/healthz").body, "{\"slot\":\"" + name + "\",\"status\":\"ok\"}\n");
    post(R"({"event":"dispatch"})");
    // The line is waited for instead of read once, as the test does not rely on it being in the
    // file by the time the POST is answered.
    ASSERT_TRUE(eventually([&] { return readText(logPath).find("WAKEUP") != std::string::npos; }))
        << "nothing logged";
    EXPECT_EQ(fileMode(logPath), 0600u);
    stop(*child);

    EXPECT_EQ(readText(logPath), "WAKEUP {\"event\":\"dispatch\"}\n");
    EXPECT_EQ(child->readStdout(), "");
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/wakeup";
    // Comparing the whole output pins the order as well: log file opened, registered, ready, then
    // shutdown and deregistration, with no other message in between.
    EXPECT_EQ(child->readStderr(), "logging to " + logPath + "\nregistered: relay=" + relay_.url() +
                                       " repo=dorvel/orvak url=" + url +
                                       "\nwakeup listener ready on :" + std::to_string(port) +
                                       "\nshutting down...\nderegistered\n");
    const auto requests = relay_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[1].method, "DELETE");
    for (const auto& request : requests) {
        EXPECT_EQ(request.path, "/register");
        // The deregistration must carry the very same body as the registration. The slot in it is
        // the one the listener itself reported through its health check.
        EXPECT_EQ(request.body, registrationBody(port));
    }
}

TEST_F(AgentWakeupE2E, AGivenSlotNameKeepsTheDetectedPort) {
    // --port is detected, so the slot's own port must be free: look for a slot number whose port
    // is.
    int slot = 0;
    // These candidates map to ports 64999 to 65097, just above the range the previous test draws
    // from, so the two never compete for a slot.
    for (int candidate = 45001; candidate < 45100 && slot == 0; ++candidate) {
        if (listeningSocket(static_cast<std::uint16_t>(candidate + 19998))) {
            slot = candidate;
        }
    }
    ASSERT_NE(slot, 0);
    const auto port = static_cast<std::uint16_t>(slot + 19998);
    const std::string log = tmp_.file("given.log");
    // The directory supplies the number for the port while `--slot` replaces only the name. The
    // health check and the registration must therefore show `slot-1`, although the port is still
    // that of the directory's slot.
    auto child = start("orvak-slot-" + std::to_string(slot),
                       {"--all", "--slot", "slot-1", "--log-file", log}, port);
    ASSERT_TRUE(child);
    EXPECT_EQ(get("/healthz").body, "{\"slot\":\"slot-1\",\"status\":\"ok\"}\n");
    stop(*child);
    EXPECT_TRUE(child->readStderr().starts_with("logging to " + log + "\n")) << child->readStderr();
    EXPECT_EQ(relay_.requests().at(0).body, registrationBody(port));
}

// Outside a worktree, or with --log-file given empty, WAKEUP lines go to standard output.
TEST_F(AgentWakeupE2E, WithoutALogFileLinesGoToStandardOutput) {
    struct Case {
        std::string dir;
        std::vector<std::string> args;
        std::string health;
    };
    const std::vector<Case> cases = {
        // Outside a slot a listener runs only unsigned, in a trusted single-host setup.
        {"plain", {"--all", "--allow-unsigned-wakeups"}, ""},
        {"orvak-slot-7/src",
         {"--issue", "144", "--log-file", ""},
         "{\"slot\":\"orvak-slot-7\",\"status\":\"ok\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        relay_.clearRequests();
        const std::uint16_t port = freePort();
        auto args = c.args;
        args.insert(args.end(), {"--port", std::to_string(port)});
        auto child = start(c.dir, args, port);
        ASSERT_TRUE(child);
        const auto health = get("/healthz");
        EXPECT_EQ(health.status, 200);
        EXPECT_EQ(health.body, c.health);
        // A body laid out over several lines is written as one line.
        post("{\n  \"event\": \"dispatch\"\n}");
        // Seeing the line before the stop shows that it is written while the listener runs and not
        // only when it exits. The comparison after the stop then shows there was just the one.
        EXPECT_TRUE(child->waitForOutput("WAKEUP {\"event\":\"dispatch\"}\n", 20s));
        stop(*child);
        EXPECT_EQ(child->readStdout(), "WAKEUP {\"event\":\"dispatch\"}\n");
        const std::string err = child->readStderr();
        EXPECT_EQ(err.find("logging to"), std::string::npos) << err;
        EXPECT_EQ(err.find("matrix"), std::string::npos) << err;
        // Outside a worktree the listener says what it took instead.
        const std::string fellBack = "warning: not in an orvak-slot-N worktree: no slot, port " +
                                     std::to_string(port) +
                                     " (--port), WAKEUP lines to standard output (set "
                                     "--log-file)\n";
        // Both sides are booleans, so this checks two things: the warning must be there for
        // `plain` and must be absent inside the worktree.
        EXPECT_EQ(err.find(fellBack) != std::string::npos, c.dir == "plain") << err;
    }
}

TEST_F(AgentWakeupE2E, ServesStoresFiltersAndDrains) {
    const std::uint16_t port = freePort();
    const std::string log = tmp_.file("logs/wakeup.log");
    std::filesystem::create_directories(tmp_.file("logs"));
    // Content from before the start must survive, which shows that the log is opened for appending
    // and not truncated.
    tmp_.writeFile("logs/wakeup.log", "earlier line\n", 0600);
    // The event list has stray spaces and empty entries. It is trimmed, the blanks are dropped and
    // the rest is sorted, so the start-up output below reads `action_run,dispatch`.
    auto child = start("plain",
                       {"--branch", "feat/x", "--port", std::to_string(port), "--log-file", log,
                        "--events", " dispatch, ,action_run,,", "--slot", "orvak-slot-5"},
                       port);
    ASSERT_TRUE(child);

    const std::string pretty = "{\n  \"event\": \"dispatch\",\n  \"comment\": \"<b> & c\"\n}";
    post(pretty);
    // Not among the chosen events, so it must be missing from the log, yet it still has to turn up
    // in `/pending`: the filter limits what is announced, not what is stored.
    post(R"({"event":"issue_comment","issue":144})");
    post(R"({"event":"action_run","branch":"feat/x"})");

    struct Answer {
        std::string method;
        std::string path;
        int status;
        std::string body;
    };
    // The requests have no body, which is why the POST to `/wakeup` is refused as invalid JSON.
    // They run before the queue is read, so the exact list expected there also shows that none of
    // them left an entry.
    for (const Answer& a : std::vector<Answer>{
             {"GET", "/wakeup", 405, "method not allowed\n"},
             {"POST", "/wakeup", 400, "invalid JSON\n"},
             {"POST", "/pending", 405, "method not allowed\n"},
             {"POST", "/healthz", 200, "{\"slot\":\"orvak-slot-5\",\"status\":\"ok\"}\n"},
             {"POST", "/wakeup/", 404, "404 page not found\n"},
             {"GET", "/other", 404, "404 page not found\n"}}) {
        SCOPED_TRACE(a.method + " " + a.path);
        const auto response = send(a.method, a.path);
        EXPECT_EQ(response.status, a.status);
        EXPECT_EQ(response.body, a.body);
    }

    const auto pending = get("/pending");
    EXPECT_EQ(pending.status, 200);
    EXPECT_EQ(pending.header("Content-Type"), "application/json");
    EXPECT_EQ(pending.body,
              "[{\"event\":\"dispatch\",\"comment\":\"\\u003cb\\u003e \\u0026 c\"},"
              "{\"event\":\"issue_comment\",\"issue\":144},"
              "{\"event\":\"action_run\",\"branch\":\"feat/x\"}]\n");
    // Reading the list empties it, and an empty list is still an array, not `null`.
    EXPECT_EQ(get("/pending").body, "[]\n");
    stop(*child);

    EXPECT_EQ(tmp_.readFile("logs/wakeup.log"),
              "earlier line\nWAKEUP {\"event\":\"dispatch\",\"comment\":\"<b> & c\"}"
              "\nWAKEUP {\"event\":\"action_run\",\"branch\":\"feat/x\"}\n");
    EXPECT_EQ(child->readStdout(), "");
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/wakeup";
    EXPECT_EQ(child->readStderr(),
              "logging to " + log + "\nevent filter: action_run,dispatch\nregistered: relay=" +
                  relay_.url() + " repo=dorvel/orvak url=" + url + "\nwakeup listener ready on :" +
                  std::to_string(port) + "\nshutting down...\nderegistered\n");
    // With `--branch` the registration has an extra field between `repo` and `url`, so the text is
    // spelled out here in place of `registrationBody`.
    EXPECT_EQ(relay_.requests().at(0).body, R"({"repo":"dorvel/orvak","branch":"feat/x","url":")" +
                                                url + R"(","slot":"orvak-slot-5"})");
}

// The descriptors of process `pid` that point at `path` (on Linux, through /proc; elsewhere none
// can be seen, and the test below checks nothing).
std::size_t descriptorsOf(pid_t pid, const std::string& path) {
    std::size_t count = 0;
    std::error_code error;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    // The error code overload yields an empty range when the directory does not exist, so the
    // count is 0 instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        // A descriptor can be closed between listing it and reading its link; such an entry is
        // skipped.
        std::error_code unreadable;
        const auto target = std::filesystem::read_symlink(entry.path(), unreadable).string();
        // Only the start of the target is compared. Linux adds ` (deleted)` to the link of a
        // removed file, so a plain path counts both the live and the removed file, and a path with
        // that suffix counts only the removed one.
        if (!unreadable && target.rfind(path, 0) == 0) ++count;
    }
    return count;
}

TEST_F(AgentWakeupE2E, ARemovedLogFileIsReleasedOnceTheNewOneIsOpen) {
    const std::uint16_t port = freePort();
    const std::string log = tmp_.file("removed.log");
    auto child = start(
        "plain",
        {"--slot", "orvak-slot-9", "--all", "--port", std::to_string(port), "--log-file", log},
        port);
    ASSERT_TRUE(child);
    post(R"({"event":"dispatch","n":1})");
    // The first line must be on disk before the file is removed. Otherwise it could land in the
    // new file and spoil the final comparison.
    ASSERT_TRUE(eventually([&] { return !readText(log).empty(); }));
    // Taken while the log is surely open. Where /proc shows nothing, a later count of 0 would
    // prove nothing, so the descriptor checks are then left out.
    const bool procVisible = descriptorsOf(child->pid(), log) > 0;
    ASSERT_TRUE(std::filesystem::remove(log));
    // This second message is what the test uses to bring about the new file: a log that is no
    // longer empty at the old path means the listener has opened it again.
    post(R"({"event":"dispatch","n":2})");
    ASSERT_TRUE(eventually([&] { return !readText(log).empty(); }));
    if (procVisible) {
        EXPECT_EQ(descriptorsOf(child->pid(), log + " (deleted)"), 0u)
            << "the removed file is still held open";
        // This count would include a removed file too, so exactly 1 means that the new file is
        // open once and nothing else is.
        EXPECT_EQ(descriptorsOf(child->pid(), log), 1u);
    }
    stop(*child);
    EXPECT_EQ(readText(log), "WAKEUP {\"event\":\"dispatch\",\"n\":2}\n");
}

TEST_F(AgentWakeupE2E, ALoneCommaFiltersNothing) {
    const std::uint16_t port = freePort();
    // The list `,` holds only blank entries and so ends up empty. An empty filter lets everything
    // through, and the start-up line shows it with nothing after the colon.
    auto child = start("plain",
                       {"--slot", "orvak-slot-9", "--log-file", "", "--all", "--port",
                        std::to_string(port), "--events", ","},
                       port);
    ASSERT_TRUE(child);
    post(R"({"event":"issue_comment"})");
    EXPECT_TRUE(child->waitForOutput("WAKEUP {\"event\":\"issue_comment\"}\n", 20s));
    stop(*child, SIGINT);
    EXPECT_TRUE(child->readStderr().starts_with("event filter: \nregistered: "))
        << child->readStderr();
}

// SIGHUP opens the log file again at once (a rotation that moved it away is followed before the
// next line), and does not end the listener.
TEST_F(AgentWakeupE2E, SighupReopensTheLogFile) {
    const std::uint16_t port = freePort();
    const std::string log = tmp_.file("hup.log");
    auto child = start(
        "plain",
        {"--slot", "orvak-slot-9", "--all", "--port", std::to_string(port), "--log-file", log},
        port);
    ASSERT_TRUE(child);
    // A rename leaves the open descriptor on the moved file. Nothing has been posted yet, so the
    // file that appears at the old path can only come from the signal, and the rename itself needs
    // the log to exist before any message.
    std::filesystem::rename(log, tmp_.file("hup.log.1"));
    child->signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(log); })) << child->readStderr();
    EXPECT_EQ(fileMode(log), 0600u);
    post(R"({"event":"dispatch"})");
    ASSERT_TRUE(eventually([&] { return !readText(log).empty(); }));
    stop(*child);
    EXPECT_EQ(readText(log), "WAKEUP {\"event\":\"dispatch\"}\n");
    // The moved file stays empty, so the message sent after the signal went only to the new one.
    EXPECT_EQ(readText(tmp_.file("hup.log.1")), "");
    EXPECT_EQ(child->readStderr().find("warning"), std::string::npos) << child->readStderr();
}

// A signal as soon as the listener says it is ready (its socket may not be open yet) still ends
// in a clean shutdown.
TEST_F(AgentWakeupE2E, ASignalRightAtReadinessShutsDownCleanly) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        relay_.clearRequests();
        const std::uint16_t port = freePort();
        // Started directly and not through `start`, whose health check would wait until the socket
        // is open and so skip the moment under test. `slot_` stays empty as a result, and the slot
        // is passed to `registrationBody` by hand.
        auto child = ChildProcess::start(ORVAK_BINARY,
                                         {"agent", "wakeup", "--all", "--slot", "orvak-slot-9",
                                          "--log-file", "", "--port", std::to_string(port)},
                                         optionsIn("plain"));
        ASSERT_TRUE(child) << child.error().message();
        ASSERT_TRUE((*child)->waitForOutput("wakeup listener ready on :", 30s, Stream::Stderr));
        stop(**child, signal);
        EXPECT_TRUE((*child)->readStderr().ends_with("\nshutting down...\nderegistered\n"))
            << (*child)->readStderr();
        const auto requests = relay_.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].method, "DELETE");
        EXPECT_EQ(requests[1].body, registrationBody(port, "orvak-slot-9"));
    }
}

TEST_F(AgentWakeupE2E, AFailedDeregistrationIsAWarningOnly) {
    // Only DELETE fails, so the registration still succeeds and the listener comes up. `stop` goes
    // on to require exit status 0, which makes the failure a warning and no more.
    relay_.on("DELETE", "/register", FakeResponse::text(500, "boom\n"));
    const std::uint16_t port = freePort();
    auto child = start("plain",
                       {"--slot", "orvak-slot-9", "--log-file", "", "--issue", "9", "--port",
                        std::to_string(port)},
                       port);
    ASSERT_TRUE(child);
    stop(*child);
    // The output ends in two line breaks: one belongs to the relay's answer `boom\n`, which is
    // quoted as it is, and one ends the warning.
    EXPECT_TRUE(child->readStderr().ends_with(
        "shutting down...\nwarning: deregister failed: relay returned HTTP 500: boom\n\n"))
        << child->readStderr();
}

TEST_F(AgentWakeupE2E, ARelayThatDoesNotAnswerTheDeregistrationDoesNotHoldUpTheExit) {
    // The answer is held back for 30 s, far longer than the 2 s allowed below, so the test can
    // pass only if the listener gives up waiting by itself.
    relay_.on("DELETE", "/register", FakeResponse::text(200, ""), 30s);
    const std::uint16_t port = freePort();
    auto child = start("plain",
                       {"--slot", "orvak-slot-9", "--log-file", "", "--issue", "9", "--port",
                        std::to_string(port)},
                       port);
    ASSERT_TRUE(child);
    const auto signalled = std::chrono::steady_clock::now();
    stop(*child);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s)
        << "the listener exits within 1 s of SIGTERM";
    // Only the start of the warning is checked, leaving open how the abandoned request is worded.
    EXPECT_NE(child->readStderr().find("shutting down...\nwarning: deregister failed: "),
              std::string::npos)
        << child->readStderr();
}

TEST_F(AgentWakeupE2E, APortInUseFailsBeforeAnythingIsRegistered) {
    // The socket must stay open until the command has finished, so it is held in a local for the
    // whole test. Port 0 lets the kernel pick a free one, which `boundPort` then reads back.
    const auto occupied = listeningSocket(0);
    ASSERT_TRUE(occupied);
    const std::uint16_t port = boundPort(occupied);
    const CommandResult result =
        testing::runCommand(ORVAK_BINARY,
                            {"agent", "wakeup", "--all", "--slot", "orvak-slot-9", "--log-file", "",
                             "--port", std::to_string(port)},
                            optionsIn("plain"), 60s);
    const std::string message =
        "listen tcp 0.0.0.0:" + std::to_string(port) + ": bind: address already in use";
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.starts_with("Error: " + message + "\n")) << result.err;
    EXPECT_TRUE(result.err.ends_with("\n" + message + "\n")) << result.err;
    EXPECT_EQ(result.err.find("registered"), std::string::npos) << result.err;
    EXPECT_EQ(relay_.requestCount(), 0u) << "the socket is opened before the registration";
}

TEST_F(AgentWakeupE2E, ARefusedRegistrationStartsNoServer) {
    relay_.on("POST", "/register", FakeResponse::text(404, "no such repo\n"));
    const std::uint16_t port = freePort();
    const CommandResult result =
        testing::runCommand(ORVAK_BINARY,
                            {"agent", "wakeup", "--all", "--slot", "orvak-slot-9", "--log-file", "",
                             "--port", std::to_string(port)},
                            optionsIn("plain"), 60s);
    EXPECT_EQ(result.exitCode, 1);
    // As with the deregistration warning, the relay's text brings its own line break, which gives
    // the empty line before the rest of the output.
    EXPECT_TRUE(result.err.starts_with(
        "Error: registering with relay: relay returned HTTP 404: no such repo\n\n"))
        << result.err;
    EXPECT_EQ(result.err.find("ready"), std::string::npos);
}

// The slot's chat account: messages of its rooms are announced despite the filter, rooms named by
// dispatch messages join the watched set, unlisted senders are dropped.
TEST_F(AgentWakeupE2E, MatrixMessagesOfWatchedRoomsAreAnnounced) {
    testing::FakeHomeserver homeserver("@slot5:fake.test", "slot5-token");
    // The first sync makes `!joined` a room of the account, so it is watched without any
    // notification naming it.
    homeserver.setInitialSync(testing::SyncBatch("s0").joined("!joined:fake.test"));
    tmp_.writeFile(
        "home/.config/orvak/credentials.json",
        R"({"orvak-slot-5":{"matrix_token":"slot5-token","matrix_mxid":"@slot5:fake.test"}})",
        0600);
    const std::uint16_t port = freePort();
    // The options are built here because `start` ignores its directory when it is handed a set of
    // its own. The slash added to the homeserver address checks that a trailing one does no harm.
    auto options = optionsIn("orvak-slot-5");
    options.env.emplace_back("ORVAK_MATRIX_HOMESERVER", homeserver.url() + "/");
    const std::string log = tmp_.file("matrix.log");
    // `--allow-sender` can be repeated, but a value is not split at commas:
    // `@bob:fake.test,@eve:fake.test` is one entry that matches neither user. That is why the
    // message from `@bob:fake.test` is dropped below.
    auto child = start(
        "orvak-slot-5",
        {"--all", "--port", std::to_string(port), "--log-file", log, "--events", "dispatch",
         "--allow-sender", "@ann:fake.test", "--allow-sender", "@bob:fake.test,@eve:fake.test"},
        port, &options);
    ASSERT_TRUE(child);
    // The batch below is meant for the running loop, so the initial sync has to be over before
    // anything is queued.
    ASSERT_TRUE(child->waitForOutput("matrix sync: initial sync complete, entering loop\n", 30s,
                                     Stream::Stderr))
        << child->readStderr();

    // A filtered-out notification still names a room to watch.
    post(R"({"event":"issue_comment","matrix_room_id":"!added:fake.test"})");
    // Of these four messages two are to be logged. The one in `!other` is in a room nobody named,
    // and the last has a sender who is not on the list. The post above must come first, or
    // `!added` would not be watched yet.
    homeserver.queueSync(testing::SyncBatch("s1")
                             .message("!joined:fake.test", "@ann:fake.test", "hello <there>")
                             .message("!added:fake.test", "@ann:fake.test", "in the added room")
                             .message("!other:fake.test", "@ann:fake.test", "never seen")
                             .message("!joined:fake.test", "@bob:fake.test", "unlisted"));
    ASSERT_TRUE(homeserver.waitForQueuedSyncsProcessed(30s));
    ASSERT_TRUE(child->waitForOutput("dropping message from unlisted sender @bob:fake.test", 20s,
                                     Stream::Stderr));
    stop(*child);

    // Unlike posted bodies, which are logged as sent, these lines are built by the listener: their
    // keys are in alphabetical order and `<` and `>` are escaped in the log as well.
    const std::string first =
        "{\"comment\":\"hello "
        "\\u003cthere\\u003e\",\"event\":\"matrix_message\",\"matrix_room_id\":"
        "\"!joined:fake.test\",\"matrix_source\":true,\"user\":\"@ann:fake.test\"}";
    const std::string second =
        "{\"comment\":\"in the added room\",\"event\":\"matrix_message\",\"matrix_room_id\":"
        "\"!added:fake.test\",\"matrix_source\":true,\"user\":\"@ann:fake.test\"}";
    const std::string logged = tmp_.readFile("matrix.log");
    EXPECT_NE(logged.find("WAKEUP " + first + "\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("WAKEUP " + second + "\n"), std::string::npos) << logged;
    // The two searches above accept either order. An equal total length then rules out any further
    // line, such as one for the unwatched room or the dropped sender.
    EXPECT_EQ(logged.size(), ("WAKEUP " + first + "\nWAKEUP " + second + "\n").size()) << logged;
    const std::string err = child->readStderr();
    EXPECT_NE(err.find("\nmatrix sync started as @slot5:fake.test\n"), std::string::npos) << err;
    EXPECT_NE(err.find("matrix sync: running as @slot5:fake.test\n"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("shutting down...\nderegistered\n")) << err;
    for (const auto& request : homeserver.syncRequests()) {
        EXPECT_EQ(request.header("Authorization"), "Bearer slot5-token");
    }
}

TEST_F(AgentWakeupE2E, WithoutAMatrixTokenNoLoopRuns) {
    testing::FakeHomeserver homeserver;
    // The listener's own slot has an entry without a Matrix token, and only a different slot has
    // one. Neither that token nor one from the environment may start the loop.
    tmp_.writeFile("home/.config/orvak/credentials.json",
                   R"({"orvak-slot-5":{"forgejo_token":"f"},"orvak-slot-6":{"matrix_token":"x"}})",
                   0600);
    const std::uint16_t port = freePort();
    auto options = optionsIn("orvak-slot-5");
    options.env.emplace_back("ORVAK_MATRIX_HOMESERVER", homeserver.url());
    options.env.emplace_back("MATRIX_TOKEN", "from-the-environment");
    auto child = start("orvak-slot-5",
                       {"--all", "--port", std::to_string(port), "--log-file", tmp_.file("l.log")},
                       port, &options);
    ASSERT_TRUE(child);
    stop(*child);
    EXPECT_EQ(child->readStderr().find("matrix"), std::string::npos) << child->readStderr();
    // The homeserver is running and its address is configured, so an attempt to sync would be
    // counted here. The silence on standard error alone would not rule one out.
    EXPECT_EQ(homeserver.http().requestCount(), 0u);
}

}  // namespace
}  // namespace orvak
