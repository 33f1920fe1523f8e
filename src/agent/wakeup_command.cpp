// `agent wakeup`: start-up, serving and shutdown of the listener around its core.

#include "agent/wakeup_command.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/relay_flags.h"
#include "agent/wakeup_listener.h"
#include "agent/wakeup_matrix.h"
#include "agent/wakeup_output.h"
#include "agent/wakeup_registration.h"
#include "agent/wakeup_settings.h"
#include "net/http_server.h"
#include "shell/credentials.h"
#include "shell/defaults.h"
#include "shell/lan_address.h"
#include "shell/slot.h"
#include "sys/signals.h"
#include "trust/key_settings.h"
#include "trust/request_signature.h"

namespace orvak::agent {
namespace {

constexpr const char* kLongHelp =
    "Starts an HTTP server that writes a WAKEUP line for each incoming notification.\n"
    "Registers with the relay on startup and deregisters on clean exit (SIGINT/SIGTERM).\n"
    "\n"
    "When run from inside a orvak-slot-N worktree, --slot, --port, and --log-file are\n"
    "all auto-detected. The canonical one-liner with no shell substitution needed:\n"
    "\n"
    "  orvak agent wakeup --all\n"
    "\n"
    "WAKEUP lines go to /tmp/wakeup-<slot>.log by default. Point the Monitor tool at\n"
    "that file to receive notifications in the active Claude Code session:\n"
    "\n"
    "  Monitor: tail -n 0 -f /tmp/wakeup-<slot>.log | grep --line-buffered .\n"
    "\n"
    "Use --events to restrict which event types produce WAKEUP output. All events\n"
    "are still queued in /pending regardless of the filter, so session recovery is\n"
    "unaffected. To reconfigure the filter, restart Monitor with a different grep \u2014\n"
    "the listener and its relay registration keep running.\n"
    "\n"
    "Examples:\n"
    "  orvak agent wakeup --all\n"
    "  orvak agent wakeup --all --dispatcher-url http://127.0.0.1:18081\n"
    "  orvak agent wakeup --issue 144\n"
    "  orvak agent wakeup --branch feat/my-feature\n"
    "  orvak agent wakeup --all --events dispatch,action_run";

// How long requests in progress may run on after the first signal. The handlers do local work
// only, so this bounds just an answer whose peer does not read it, and keeps the exit within a
// second of the signal (the deregistration aside).
constexpr std::chrono::milliseconds kGracefulLimit{500};

// The slot's chat account from the credentials file, when it has a Matrix token.
std::optional<shell::SlotCredentials> matrixAccount(const std::string& slotName) {
    const auto all = shell::loadAllCredentials();
    if (!all) {
        return std::nullopt;
    }
    const auto entry = all->find(slotName);
    if (entry == all->end() || entry->second.matrixToken.empty()) {
        return std::nullopt;
    }
    return entry->second;
}

// Lets the shutdown task stop a server whose socket may not be open yet: a stop asked for before
// then is carried out by not serving at all, so that stopping never races the opening.
class ShutdownGate {
public:
    explicit ShutdownGate(net::HttpServer& server) : server_(server) {}

    // Shuts the server down gracefully within `limit` once it listens; before, only records it.
    void requestShutdown(std::chrono::milliseconds limit) {
        {
            std::lock_guard lock(mu_);
            requested_ = true;
            if (!listening_) {
                return;
            }
        }
        server_.shutdown(limit);
    }

    // Records that the server listens; false when a shutdown was asked for already.
    bool markListening() {
        std::lock_guard lock(mu_);
        listening_ = true;
        return !requested_;
    }

private:
    net::HttpServer& server_;
    std::mutex mu_;
    bool requested_ = false;
    bool listening_ = false;
};

// Where the request ids are kept: beside the log file, its ".log" ending replaced by
// ".request-ids" (added to another name).
std::string requestIdFileFor(const std::string& logFile) {
    constexpr std::string_view logEnding = ".log";
    std::string base = logFile;
    if (base.size() > logEnding.size() && base.ends_with(logEnding)) {
        base.resize(base.size() - logEnding.size());
    }
    return base + ".request-ids";
}

Result<std::uint16_t> listenPort(std::int64_t port) {
    if (port < 0 || port > 65535) {
        return fail("listen tcp: address {}: invalid port", port);
    }
    return static_cast<std::uint16_t>(port);
}

Result<void> runWakeup(cli::Command& command) {
    StatusOutput status(command.err());
    const auto say = [&status](std::string_view line) { status.line(line); };

    auto relayFlags = relayOptions(command);
    if (!relayFlags) return fail(relayFlags.error());
    const RelayOptions relay = std::move(*relayFlags);
    if (relay.issue == 0 && relay.branch.empty() && !relay.all) {
        return fail("one of --issue, --branch, or --all is required");
    }

    const WakeupIdentityFlags identityFlags{
        command.flagString("slot"),     command.flagChanged("slot"),
        command.flagInt("port"),        command.flagChanged("port"),
        command.flagString("log-file"), command.flagChanged("log-file")};
    const WakeupIdentity identity =
        resolveWakeupIdentity(identityFlags, [] { return shell::currentSlotInfo(); });

    // The listener holds its slot's key only: it verifies what it is sent and signs its
    // registration with it.
    const bool allowUnsigned = command.flagBool(std::string(trust::kAllowUnsignedFlag));
    if (identity.slotName.empty() && !allowUnsigned) {
        return fail(
            "no slot name: a listener verifies what it is sent with its slot's key; run it in an "
            "orvak-slot-N worktree or pass --slot (or --{} for a trusted single-host setup)",
            trust::kAllowUnsignedFlag);
    }
    auto keys = identity.slotName.empty()
                    ? Result<trust::ServiceKeys>(trust::ServiceKeys{})
                    : trust::slotServiceKeys(identity.slotName, allowUnsigned);
    if (!keys) {
        return fail(keys.error());
    }
    std::optional<trust::WakeupKey> slotKey;
    if (keys->ring) {
        auto key = keys->ring->slotKey(identity.slotName);
        if (!key) return fail(key.error());
        slotKey = *key;
    }
    if (!keys->verifying) {
        say(trust::unsignedWarning());
    }
    if (const std::string warning = outsideSlotWarning(identityFlags, identity); !warning.empty()) {
        say(warning);
    }

    std::optional<StdoutRedirect> logFile;
    std::optional<LogFollower> logFollower;
    if (!identity.logFile.empty()) {
        auto opened = openLogFile(identity.logFile);
        if (!opened) {
            return fail("opening log file {}: {}", identity.logFile, opened.error().message());
        }
        say(fmt::format("logging to {}", identity.logFile));
        auto redirected = StdoutRedirect::to(std::move(*opened));
        if (!redirected) {
            return fail("opening log file {}: {}", identity.logFile, redirected.error().message());
        }
        logFile.emplace(std::move(*redirected));
        logFollower.emplace(identity.logFile, STDOUT_FILENO);
    }

    std::string listenerUrl = relay.url;
    if (listenerUrl.empty()) {
        const auto address = shell::lanIP();
        if (!address) {
            return fail(address.error().wrap("auto-detecting LAN IP: {}"));
        }
        listenerUrl = fmt::format("http://{}:{}/wakeup", *address, identity.port);
    }

    // The registration names the slot and is signed with its key: the relay then signs what it
    // delivers here with that key, and nobody else can move or remove the registration.
    const AgentRegistration registration{relay.repo, relay.issue, relay.branch, listenerUrl,
                                         identity.slotName};
    const shell::RegistrationSigner signRegistration = trust::signingHeaders(slotKey);

    const std::string events = command.flagString("events");
    const EventFilter filter = parseEventFilter(events);
    if (!events.empty()) {
        say(fmt::format("event filter: {}", joinEventFilter(filter)));
    }

    WakeupListenerOptions listenerOptions;
    listenerOptions.slotName = identity.slotName;
    listenerOptions.eventFilter = filter;
    listenerOptions.announceFd = STDOUT_FILENO;
    listenerOptions.warn = say;
    if (keys->verifying) listenerOptions.verifyingKey = slotKey;
    listenerOptions.keepHiddenText = command.flagBool("keep-hidden-text");
    // The log file is opened again before a WAKEUP line when it was removed or replaced, and at
    // once on SIGHUP (`always`).
    const auto followLog = [&logFollower, &say](bool always) {
        if (auto reopened = always ? logFollower->reopen() : logFollower->refresh(); !reopened) {
            say(fmt::format("warning: reopening log file: {}", reopened.error().message()));
        }
    };
    if (logFollower) {
        listenerOptions.beforeAnnounce = [&followLog] { followLog(false); };
    }
    WakeupListener listener(std::move(listenerOptions));
    // The request ids announced are kept beside the log file, so that a dispatch message sent
    // again after a restart of this listener is not announced twice.
    if (!identity.logFile.empty()) {
        const std::string idFile = requestIdFileFor(identity.logFile);
        if (auto memory = RequestIdMemory::open(idFile); memory) {
            listener.rememberIdsIn(std::move(*memory));
        } else {
            say(fmt::format("warning: request ids are remembered until exit only: {}",
                            memory.error().message()));
        }
    }
    std::optional<WakeupMatrixLoop> matrixLoop;  // outlives the server, whose handlers add rooms
    net::HttpServer server;
    listener.installRoutes(server);

    if (const auto account = matrixAccount(identity.slotName)) {
        matrixLoop.emplace(
            WakeupMatrixConfig{shell::matrixHomeserver(), account->matrixToken, account->matrixMxid,
                               command.flagStrings("allow-sender"),
                               [&listener](const std::string& roomId, const std::string& sender,
                                           const std::string& body) {
                                   listener.onMatrixMessage(roomId, sender, body);
                               },
                               say});
        listener.setRoomWatcher(
            [&matrixLoop](const std::string& roomId) { matrixLoop->addRoom(roomId); });
        say(fmt::format("matrix sync started as {}", account->matrixMxid));
    }
    const auto cancelMatrix = [&matrixLoop] {
        if (matrixLoop) {
            matrixLoop->cancel();
        }
    };

    ShutdownGate gate(server);
    std::function<void()> reopenLog;  // SIGHUP is caught only when there is a log file
    if (logFollower) {
        reopenLog = [&followLog] { followLog(true); };
    }
    sys::SignalWatcher shutdownTask(
        [&](int) {
            say("shutting down...");
            cancelMatrix();
            gate.requestShutdown(kGracefulLimit);
        },
        std::move(reopenLog));

    // The socket is opened before the registration, so that a port in use leaves nothing behind
    // at the relay; connections wait for the serving loop below.
    const auto port = listenPort(identity.port);
    if (!port) {
        cancelMatrix();
        return fail(port.error());
    }
    if (auto listening = server.listen(command.flagString("listen"), *port); !listening) {
        cancelMatrix();
        return fail(listening.error());
    }
    if (auto registered =
            relayCall("POST", relay.relay + "/register", registration, signRegistration);
        !registered) {
        cancelMatrix();
        return fail(relayError(command, registered.error().wrap("registering with relay: {}")));
    }
    say(fmt::format("registered: relay={} repo={} url={}", relay.relay, relay.repo, listenerUrl));
    RelayRefresher refresher(relay.relay, registration, signRegistration, refreshStatus(say));
    say(fmt::format("wakeup listener ready on :{}", identity.port));
    if (gate.markListening()) {
        if (auto served = server.serve(); !served) {
            cancelMatrix();
            return fail(served.error());
        }
    }

    if (auto removed = relayCallWithin("DELETE", relay.relay, registration, signRegistration,
                                       kDeregisterLimit);
        !removed) {
        say(fmt::format("warning: deregister failed: {}", removed.error().message()));
    } else {
        say("deregistered");
    }
    cancelMatrix();
    return ok();
}

}  // namespace

cli::CommandSpec wakeupCommand() {
    std::vector<cli::FlagSpec> own = {
        cli::intFlag("port", static_cast<int>(kDefaultWakeupPort),
                     "local port for the wakeup listener (default: auto-detected from worktree "
                     "path)"),
        cli::stringFlag("listen", "0.0.0.0",
                        "address to listen on (e.g. 127.0.0.1 when the relay and the dispatcher "
                        "run on this host)"),
        cli::stringFlag("slot", "", "slot name (default: auto-detected from worktree path)"),
        cli::stringFlag(
            "log-file", "",
            "path to write WAKEUP output (default: /tmp/wakeup-<slot>.log when slot is known)"),
        cli::stringFlag("dispatcher-url", "http://127.0.0.1:18081",
                        "dispatcher base URL for slot-free notification on exit"),
        cli::stringFlag("events", "",
                        "comma-separated event types to emit as WAKEUP lines (default: all); e.g. "
                        "dispatch,action_run"),
        cli::stringsFlag(
            "allow-sender", {},
            "Matrix MXID allowed to trigger this agent (repeatable; default: allow all)"),
        cli::boolFlag("keep-hidden-text", false,
                      "keep HTML comments, invisible, bidirectional, tag and control characters "
                      "in the intent, title and comment of notifications and in chat messages "
                      "(removed by default)"),
        cli::boolFlag(std::string(trust::kAllowUnsignedFlag), false,
                      "accept unsigned /wakeup requests when no wakeup key is configured (a "
                      "trusted single-host setup only)"),
    };
    return cli::command("agent", "wakeup",
                        "Start a local wakeup listener, register with the relay, and deregister "
                        "on exit")
        .describedAs(kLongHelp)
        .withFlags(relayFlags())
        .withFlags(std::move(own))
        .running(&runWakeup);
}

}  // namespace orvak::agent
