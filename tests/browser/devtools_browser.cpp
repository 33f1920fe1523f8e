/*
 * Starts a headless Chromium as a child process and talks to it over two pipes. Each request goes
 * through call, which writes a JSON message with a number and then reads until the answer with
 * that number arrives. Events that come in meanwhile are kept in events_, where navigate and
 * events look for them. openPage comes first for page work, since its session string directs the
 * later calls to that page. Nothing is locked, so one thread at a time may use a browser.
 */
#include "devtools_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <openssl/evp.h>

// POSIX leaves this declaration to the program; the browser is started with this process's
// environment.
extern char** environ;

namespace orvak::browsertest {
namespace {

using Clock = std::chrono::steady_clock;

std::runtime_error failure(const std::string& what) {
    return std::runtime_error("browser: " + what);
}

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Base64 text decoded (the screenshot's PNG bytes).
std::string decodeBase64(const std::string& text) {
    // Each 4 characters give 3 bytes, so the buffer has room for the whole output and 3 bytes
    // more. For `TQ==` the decoder reports 3 bytes, and dropping one for each `=` leaves 1, the
    // letter M.
    std::string out(3 * (text.size() / 4) + 3, '\0');
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0) throw failure("screenshot is not base64");
    out.resize(static_cast<std::size_t>(written));
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) out.pop_back();
    return out;
}

}  // namespace

// Returns an absolute path, which the constructor needs because posix_spawn does not search PATH.
std::string findBrowser() {
    for (const char* candidate : {"/usr/bin/chromium-headless-shell", "/usr/bin/chromium"}) {
        if (executable(candidate)) return candidate;
    }
    return "";
}

DevToolsBrowser::DevToolsBrowser(const std::string& program, const std::string& profileDir) {
    std::array<int, 2> commands{};  // the browser reads descriptor 3
    std::array<int, 2> answers{};   // and writes descriptor 4
    // Close-on-exec keeps these four descriptors out of the browser; it gets the copies on 3 and 4
    // made below, since dup2 clears the flag on a copy.
    if (::pipe2(commands.data(), O_CLOEXEC) != 0 || ::pipe2(answers.data(), O_CLOEXEC) != 0) {
        throw failure("pipe failed");
    }
    // The browser's ends sit in locals and ours in members, so just ours outlive the constructor.
    // If this process kept the write end of the answers, it would never read end of file after the
    // browser exits.
    sys::UniqueFd commandsRead(commands[0]);
    toBrowser_.reset(commands[1]);
    fromBrowser_.reset(answers[0]);
    sys::UniqueFd answersWrite(answers[1]);

    const std::vector<std::string> args{
        program,
        "--headless",
        "--remote-debugging-pipe",
        "--no-sandbox",
        "--disable-gpu",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-extensions",
        "--mute-audio",
        "--hide-scrollbars",
        // Nothing but 127.0.0.1 resolves: no request can leave loopback.
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        "--user-data-dir=" + profileDir,
        "about:blank",
    };
    // The pointers lead into the strings of `args`, which must stay unchanged until posix_spawn
    // returns. The null pointer marks the end of the list.
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // --remote-debugging-pipe makes Chromium read commands on 3 and write answers on 4, so these
    // numbers are fixed.
    posix_spawn_file_actions_adddup2(&actions, commandsRead.get(), 3);
    posix_spawn_file_actions_adddup2(&actions, answersWrite.get(), 4);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 makes the browser the leader of a new process group whose number is its pid. The
    // destructor needs this to kill the helper processes together with it, without hitting the
    // test program's own group.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    // The result is an error number, not -1 with errno set.
    const int spawned =
        posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        pid_ = -1;
        throw failure("cannot start " + program);
    }
}

DevToolsBrowser::~DevToolsBrowser() {
    // A negated pid addresses a whole group, so 0 would signal our own group and -1 would turn
    // into process 1.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    // Waits for the killed browser so that no zombie stays behind; a signal that interrupts the
    // wait just starts it again.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

// Bytes collect in pending_ until a NUL ends a message. One read may bring half a message or
// several, so what follows the NUL stays for the next call. A complete message already buffered is
// returned even when the deadline has passed.
bool DevToolsBrowser::readMessage(Clock::time_point deadline, nlohmann::json& message) {
    for (;;) {
        if (const auto end = pending_.find('\0'); end != std::string::npos) {
            message = nlohmann::json::parse(pending_.substr(0, end));
            pending_.erase(0, end + 1);
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The time left is cut to whole milliseconds, so with less than 1 ms to go it counts as 0
        // and the wait ends.
        pollfd wait{fromBrowser_.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        std::array<char, 65536> buffer{};
        const ssize_t n = ::read(fromBrowser_.get(), buffer.data(), buffer.size());
        if (n <= 0) throw failure("the browser closed its pipe");
        pending_.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

// Throws when sending fails, when the browser answers with an error, or when no answer comes
// within `limit`, which starts to run once the command is sent.
nlohmann::json DevToolsBrowser::call(const std::string& method, const nlohmann::json& params,
                                     const std::string& session, std::chrono::milliseconds limit) {
    const int id = ++nextId_;
    nlohmann::json command{{"id", id},
                           {"method", method},
                           {"params", params.is_null() ? nlohmann::json::object() : params}};
    if (!session.empty()) command["sessionId"] = session;
    std::string text = command.dump();
    text.push_back('\0');
    // A pipe may take just part of a long command, so the rest is sent in further rounds.
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::write(toBrowser_.get(), text.data() + sent, text.size() - sent);
        if (n <= 0) throw failure("cannot send " + method);
        sent += static_cast<std::size_t>(n);
    }
    const auto deadline = Clock::now() + limit;
    nlohmann::json message;
    while (readMessage(deadline, message)) {
        // Answers carry an id and events do not. Events must be stored here, or a page load
        // reported before the answer to Page.navigate would be lost.
        if (!message.contains("id")) {
            events_.push_back(std::move(message));
            continue;
        }
        // An answer to an earlier call that timed out may still arrive; its number differs, so it
        // is dropped.
        if (message["id"] != id) continue;
        if (message.contains("error")) throw failure(method + ": " + message["error"].dump());
        return message["result"];
    }
    throw failure(method + ": no answer in time");
}

std::string DevToolsBrowser::openPage(int width, int height) {
    const auto target = call("Target.createTarget", {{"url", "about:blank"}});
    // With `flatten`, messages for the page travel on the same pipe with a sessionId beside the
    // id, which is the form call sends.
    const auto attached =
        call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
    const std::string session = attached["sessionId"];
    // Load events are reported once the Page domain is enabled; navigate depends on them.
    call("Page.enable", {}, session);
    call("Runtime.enable", {}, session);
    call("Emulation.setDeviceMetricsOverride",
         {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}},
         session);
    return session;
}

void DevToolsBrowser::navigate(const std::string& session, const std::string& url) {
    // Counted before the command goes out, because the load event may already be stored when call
    // returns. Events are never removed, so with 2 earlier loads the wait ends at the third.
    const std::size_t loadsBefore = events("Page.loadEventFired", session).size();
    const auto result = call("Page.navigate", {{"url", url}}, session);
    if (result.contains("errorText")) throw failure("loading " + url + ": " + result.dump());
    const auto deadline = Clock::now() + std::chrono::seconds{10};
    while (events("Page.loadEventFired", session).size() == loadsBefore) {
        if (Clock::now() >= deadline) throw failure("loading " + url + ": not loaded in time");
        nlohmann::json message;
        // Reads in slices of 50 ms so that the 10-second deadline is checked regularly even when
        // the browser is silent.
        if (readMessage(Clock::now() + std::chrono::milliseconds{50}, message) &&
            !message.contains("id")) {
            events_.push_back(std::move(message));
        }
    }
}

nlohmann::json DevToolsBrowser::evaluate(const std::string& session,
                                         const std::string& expression) {
    const auto result =
        call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session);
    if (result.contains("exceptionDetails")) {
        throw failure("evaluating " + expression + ": " + result["exceptionDetails"].dump());
    }
    // A result without a `value`, such as undefined, becomes JSON null.
    return result["result"].value("value", nlohmann::json());
}

bool DevToolsBrowser::waitFor(const std::string& session, const std::string& expression,
                              std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Just the JSON value true counts; 1 or a non-empty string does not. The test runs before
        // the clock is looked at, so a limit of 0 still gives one try, and a script error throws
        // instead of being retried.
        if (evaluate(session, expression) == true) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{25});
    }
}

std::string DevToolsBrowser::outerHtml(const std::string& session) {
    // Depth 0 fetches the root node alone; its id is enough for the next call to return the whole
    // markup.
    const auto document = call("DOM.getDocument", {{"depth", 0}}, session);
    const auto html = call("DOM.getOuterHTML", {{"nodeId", document["root"]["nodeId"]}}, session);
    return html["outerHTML"];
}

// Returns copies and leaves the stored events in place. It reads nothing from the pipe, so it sees
// what earlier calls have collected.
std::vector<nlohmann::json> DevToolsBrowser::events(const std::string& method,
                                                    const std::string& session) {
    std::vector<nlohmann::json> out;
    for (const auto& event : events_) {
        if (event.value("method", "") == method && event.value("sessionId", "") == session) {
            out.push_back(event);
        }
    }
    return out;
}

std::string DevToolsBrowser::screenshot(const std::string& session) {
    const auto shot = call("Page.captureScreenshot", {{"format", "png"}}, session);
    return decodeBase64(shot["data"]);
}

}  // namespace orvak::browsertest
