// `dispatcher run`: start-up, serving and shutdown of the dispatcher service around its core.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/cancel.h"
#include "base/log.h"
#include "dispatcher/chat_loop.h"
#include "dispatcher/chat_request.h"
#include "dispatcher/collaborators.h"
#include "dispatcher/command_builders.h"
#include "dispatcher/commands.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/metrics.h"
#include "dispatcher/relay_refresher.h"
#include "dispatcher/room_messenger.h"
#include "dispatcher/run_settings.h"
#include "dispatcher/slot_watcher.h"
#include "dispatcher/status_routes.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "shell/defaults.h"
#include "shell/lan_address.h"
#include "shell/relay_registration.h"
#include "shell/secret_flags.h"
#include "shell/service_url.h"
#include "shell/setting_hint.h"
#include "shell/tokens.h"
#include "sys/signals.h"
#include "trust/key_settings.h"
#include "trust/request_signature.h"

namespace orvak::dispatcher {
namespace {

constexpr const char* kRunLong =
    "Registers a wildcard listener with the webhook relay for the given repo,\n"
    "then routes incoming events to configured Claude agent slots.\n"
    "\n"
    "On receiving a Forgejo comment containing /claude <intent>, the dispatcher:\n"
    "  1. Finds a free slot whose wakeup listener is reachable.\n"
    "  2. POSTs a dispatch message to that slot's /wakeup endpoint.\n"
    "  3. Posts an acknowledgement comment on the Forgejo issue/PR.\n"
    "\n"
    "On /claude stop, the dispatcher signals the working slot and marks it free.\n"
    "\n"
    "Slots are specified as --slot name=http://127.0.0.1:PORT pairs.\n"
    "\n"
    "Examples:\n"
    "  orvak dispatcher run \\\n"
    "    --repo dorvel/orvak \\\n"
    "    --slot slot-1=http://127.0.0.1:19999 \\\n"
    "    --slot slot-2=http://127.0.0.1:20000 \\\n"
    "    --forgejo-token-file ~/.config/orvak/forgejo-token";

constexpr std::chrono::seconds kCommentTimeout{10};
constexpr std::size_t kKeptForgeConnections = 2;

// How long handlers running at shutdown may take to answer; their outgoing calls are cancelled
// then, so they end in far less.
constexpr std::chrono::milliseconds kAnswerGrace{500};

// The port as the listener takes it, with the error text of a listen on an impossible port.
Result<std::uint16_t> listenPort(int port) {
    if (port < 0 || port > 65535) {
        return fail("listen tcp: address {}: invalid port", port);
    }
    return static_cast<std::uint16_t>(port);
}

// The tokens of the flags, their files and their variables; "" where none is given.
struct GivenTokens {
    std::string forge;
    std::string bot;
    std::string sync;
};

// Resolves the three token flags in the order of shell::resolveSecretFlag, with its errors.
Result<GivenTokens> givenTokens(const cli::Command& command, const shell::WarningSink& warn) {
    GivenTokens tokens;
    for (auto [flag, env, target] :
         {std::tuple{"forgejo-token", "FORGEJO_TOKEN", &tokens.forge},
          std::tuple{"matrix-bot-token", "MATRIX_BOT_TOKEN", &tokens.bot},
          std::tuple{"matrix-sync-token", "MATRIX_SYNC_TOKEN", &tokens.sync}}) {
        const std::string name(flag);
        auto token = shell::resolveSecretFlag({name, env}, command.flagString(name),
                                              command.flagString(name + "-file"), warn);
        if (!token) return fail(token.error());
        *target = std::move(*token);
    }
    return tokens;
}

// The file the dispatcher keeps its state in; it has no environment variable.
constexpr shell::Setting kStateFileSetting{"state file", "--state-file", "", "", true};

Result<void> runDispatcher(const cli::Command& command) {
    // Requested by the first SIGINT or SIGTERM: cancels every outgoing call (slots, forge, chat,
    // relay refresh) so that running handlers and background work end at once. Declared first, so
    // that it outlives everything that refers to it.
    StopSignal shutdown;
    const Time startedAt = nowLocal();

    auto slots = parseSlotFlags(command.flagStrings("slot"));
    if (!slots) {
        return fail(slots.error());
    }
    if (slots->empty()) {
        return fail("at least one --slot is required");
    }
    // The warnings of the token flags (a token on the command line, a token file others may read).
    const shell::WarningSink logWarning = [](const std::string& line) {
        logf("dispatcher: {}", line);
    };
    // Tokens from the file first, so that a --slot-token given on the command line wins.
    if (const std::string tokenFile = command.flagString("slot-token-file"); !tokenFile.empty()) {
        auto text = shell::readSecretFile("slot-token-file", tokenFile, logWarning);
        if (!text) return fail(text.error());
        if (auto applied = applySlotTokenFile(*slots, tokenFile, *text); !applied) {
            return fail(applied.error());
        }
    }
    const std::vector<std::string> slotTokens = command.flagStrings("slot-token");
    if (auto applied = applySlotTokens(*slots, slotTokens); !applied) {
        return fail(applied.error());
    }
    if (!slotTokens.empty()) {
        logWarning(shell::commandLineWarning({"slot-token", ""}));
    }
    const auto liveness =
        livenessSettings(command.flagString("slot-check-interval"),
                         command.flagString("slot-lost-after"), command.flagString("max-busy"));
    if (!liveness) {
        return fail(liveness.error());
    }

    const int maxQueue = command.flagInt("max-queue");
    if (maxQueue < 1) {
        return fail("invalid --max-queue {}: must be at least 1", maxQueue);
    }

    const std::string forgejoUrl = command.flagString("forgejo-url");
    for (const char* flag : {"relay", "forgejo-url"}) {
        if (auto checked = shell::checkServiceUrl(flag, command.flagString(flag)); !checked) {
            return fail(checked.error());
        }
    }
    auto given = givenTokens(command, logWarning);
    if (!given) {
        return fail(given.error());
    }
    std::string forgeToken = std::move(given->forge);
    if (forgeToken.empty()) {
        auto resolved = shell::resolveToken(forgeHost(forgejoUrl));
        if (!resolved) {
            return fail(resolved.error().wrap(
                "no Forgejo token: {} (set --forgejo-token-file or FORGEJO_TOKEN, or configure "
                "tea)"));
        }
        forgeToken = std::move(*resolved);
    }

    auto keys = trust::serviceKeys(command.flagBool(std::string(trust::kAllowUnsignedFlag)));
    if (!keys) {
        return fail(keys.error());
    }
    if (!keys->verifying) {
        logf("dispatcher: {}", trust::unsignedWarning());
    }

    const int port = command.flagInt("port");
    const auto address = shell::lanIP();
    if (!address) {
        return fail(address.error().wrap("detecting LAN IP: {}"));
    }
    const std::string selfUrl = fmt::format("http://{}:{}", *address, port);
    const std::string repo = command.flagString("repo");
    const std::string relay = command.flagString("relay");
    const shell::AgentRegistration registration{repo, 0, "", selfUrl + "/wakeup", ""};
    // The wildcard registration is the dispatcher's: signed with the dispatcher key, which the
    // relay then signs every delivery to it with.
    std::optional<trust::WakeupKey> dispatcherKey;
    if (keys->ring) {
        auto key = keys->ring->dispatcherKey();
        if (!key) return fail(key.error());
        dispatcherKey = *key;
    }
    const shell::RegistrationSigner signRegistration = trust::signingHeaders(dispatcherKey);

    // Acknowledgements and collaborator checks all go to the one forge: their connections are
    // kept for the next call.
    const auto forgeClient = std::make_shared<const net::HttpClient>(
        net::HttpClient(kCommentTimeout, &shutdown).keepingConnections(kKeptForgeConnections));
    auto commenter = std::make_shared<const HttpCommenter>(forgejoUrl, forgeToken, forgeClient);
    const std::string botToken = matrixBotToken(given->bot);

    // Declared before everything below that calls into it, so that it outlives all of them.
    DispatcherOptions options;
    options.stop = &shutdown;
    options.wakeupKeys = *keys;
    options.slotLostAfter = liveness->lostAfter;
    options.maxBusy = liveness->maxBusy;
    options.maxQueue = static_cast<std::size_t>(maxQueue);
    options.keepHiddenText = command.flagBool("keep-hidden-text");
    // Chat requesters hear of a lost slot through the dispatcher's own chat account.
    const auto syncToken = matrixSyncToken(given->sync);
    if (!syncToken.token.empty()) {
        options.rooms = std::make_shared<const MatrixRoomMessenger>(
            command.flagString("matrix-homeserver"), syncToken.token);
    }
    if (command.flagBool("require-collaborator")) {
        options.collaborators =
            std::make_shared<const HttpCollaboratorCheck>(forgejoUrl, forgeToken, forgeClient);
    }
    const auto dispatcher = newDispatcher(repo, selfUrl, relay, botToken, *slots, commenter,
                                          command.flagString("state-file"), options);
    if (auto prepared = dispatcher->prepareStateFile(); !prepared) {
        return fail(shell::withSettingHint(
            Error(fmt::format("state file {}: {}", command.flagString("state-file"),
                              prepared.error().message()),
                  prepared.error().kind()),
            kStateFileSetting,
            shell::settingOrigin(kStateFileSetting, command.flagChanged("state-file"))));
    }
    dispatcher->load();
    dispatcher->startDrain();
    const SlotWatcher watcher(*dispatcher, liveness->checkInterval);

    StatusPage statusPage(*dispatcher, StatusSettings{forgejoUrl, relay, startedAt});
    net::HttpServer server;
    dispatcher->router(server);
    mountMetrics(server, *dispatcher);
    statusPage.mount(server);

    // The socket is opened before the registration, so that a port in use leaves nothing behind
    // at the relay; connections wait for the serving loop below. The "listening" line comes
    // once the registration and the shutdown watcher are in place too (or with the error of a
    // socket that could not be opened), so that it means requests are taken.
    const std::string listenHost = command.flagString("listen");
    const auto listening = listenPort(port).and_then(
        [&server, &listenHost](std::uint16_t open) { return server.listen(listenHost, open); });
    if (!listening) {
        logf("dispatcher: listening on :{}", port);
        return fail(listening.error());
    }

    const std::string registerUrl = relay + "/register";
    if (auto registered = shell::relayCall("POST", registerUrl, registration, signRegistration);
        !registered) {
        return fail(shell::withSettingHint(
            registered.error().wrap("registering with relay: {}"), shell::kRelaySetting,
            shell::settingOrigin(shell::kRelaySetting, command.flagChanged("relay"))));
    }
    logf("dispatcher: registered wildcard with relay relay={} repo={} url={}", relay, repo,
         registration.url);
    statusPage.relay().registered(nowLocal());

    // Refreshed every minute, so that a registration the relay lost (a restart on an empty store,
    // a removal) is noticed and made again within a minute.
    const shell::RelayRefresher refresher(
        relay, registration, signRegistration,
        [&statusPage,
         log = refreshLog(relay, registration.url)](const Result<std::string>& refreshed) {
            log(refreshed);
            if (!refreshed) {
                statusPage.relay().failed(nowLocal(), refreshed.error().message());
            } else if (*refreshed == shell::kRegisteredAnswer) {
                statusPage.relay().registeredAgain(nowLocal());
            } else {
                statusPage.relay().refreshed(nowLocal());
            }
        },
        kRelayRefreshPeriod);

    // The shutdown watcher: the first SIGINT or SIGTERM cancels the outgoing calls (the chat loop's
    // held sync included) and stops the server at once; running handlers, whose calls end then,
    // get kAnswerGrace to answer (503 for what they could not carry out); the deregistration that
    // follows gets kDeregisterLimit, so the process is gone within a second.
    std::optional<ChatLoop> chat;
    const sys::SignalWatcher shutdownWatcher([&](int) {
        logLine("dispatcher: shutting down...");
        shutdown.requestStop();
        server.shutdown(kAnswerGrace);
        if (auto removed = shell::relayCall("DELETE", registerUrl, registration, signRegistration,
                                            shell::kDeregisterLimit);
            !removed) {
            logf("dispatcher: deregister failed: {}", removed.error().message());
        }
    });

    if (syncToken.fromCredentials) {
        logLine(
            "dispatcher: matrix sync token auto-discovered from credentials.json "
            "(orvak-dispatcher)");
    }
    if (!syncToken.token.empty()) {
        const std::string homeserver = command.flagString("matrix-homeserver");
        logf("dispatcher: matrix sync started homeserver={}", homeserver);
        chat.emplace(
            homeserver, syncToken.token, command.flagStrings("allow-sender"),
            [&dispatcher](const std::string& roomId, const std::string& sender,
                          const std::string& text) {
                if (auto request = chatRequest(roomId, sender, text)) {
                    dispatcher->handleMatrixMessage(*request);
                }
            },
            shutdown);
    }

    logf("dispatcher: listening on :{}", port);
    if (auto served = server.serve(); !served) {
        return fail(served.error());
    }
    return ok();
}

}  // namespace

cli::CommandSpec runCommand() {
    return cli::command("dispatcher", "run",
                        "Start the dispatcher: register with the relay and route events to slots")
        .describedAs(kRunLong)
        .withFlags({
            cli::stringFlag("repo", "dorvel/orvak", "Forgejo repo in owner/name form"),
            cli::stringFlag("relay", shell::relayUrl(), "Relay base URL"),
            cli::intFlag("port", 18081, "Local port for the dispatcher HTTP server"),
            cli::stringsFlag("slot", {}, "Slot in name=URL form (repeatable)"),
            cli::stringsFlag("slot-token", {},
                             "Per-slot Forgejo token in name=token form (repeatable); overrides "
                             "the Forgejo token for that slot's ack comments; shown in the "
                             "process list, so prefer --slot-token-file"),
            cli::stringFlag("slot-token-file", shell::slotTokenFile(),
                            "File of per-slot Forgejo tokens, one name=token a line (or set "
                            "ORVAK_SLOT_TOKEN_FILE); keeps them out of the process list; "
                            "--slot-token wins"),
            cli::stringFlag("forgejo-url", shell::forgejoBaseUrl(), "Forgejo base URL"),
            cli::stringFlag("forgejo-token", "",
                            "Forgejo API token; shown in the process list, so prefer "
                            "--forgejo-token-file or FORGEJO_TOKEN"),
            cli::stringFlag("forgejo-token-file", "",
                            "File holding the Forgejo API token; used when --forgejo-token is not "
                            "given, before FORGEJO_TOKEN"),
            cli::stringFlag("matrix-bot-token", "",
                            "Matrix bot access token forwarded to agents in Matrix dispatch "
                            "messages; shown in the process list, so prefer "
                            "--matrix-bot-token-file or MATRIX_BOT_TOKEN"),
            cli::stringFlag("matrix-bot-token-file", "",
                            "File holding the Matrix bot access token; used when "
                            "--matrix-bot-token is not given, before MATRIX_BOT_TOKEN"),
            cli::stringFlag(
                "matrix-sync-token", "",
                fmt::format("Matrix access token for the dispatcher's embedded sync loop, which "
                            "enables retiring the external {}; shown in the process list, so "
                            "prefer --matrix-sync-token-file or MATRIX_SYNC_TOKEN",
                            shell::kMatrixBotProgram)),
            cli::stringFlag("matrix-sync-token-file", "",
                            "File holding the Matrix access token of the embedded sync loop; used "
                            "when --matrix-sync-token is not given, before MATRIX_SYNC_TOKEN"),
            cli::stringFlag("matrix-homeserver", shell::matrixHomeserver(),
                            "Matrix homeserver URL for the embedded sync loop"),
            cli::boolFlag("require-collaborator", false,
                          "Act on a forge /claude request only when its author is a collaborator "
                          "of the repository (asked of the forge with the Forgejo token)"),
            cli::boolFlag("keep-hidden-text", false,
                          "Keep HTML comments, invisible, bidirectional, tag and control "
                          "characters in the title and comment of events and in chat messages "
                          "(removed by default)"),
            cli::stringsFlag("allow-sender", {},
                             "Matrix user ID allowed to trigger agents from chat (repeatable; "
                             "default: allow all)"),
            cli::stringFlag(
                "state-file", "/tmp/orvak-dispatcher-state.json",
                "Path to persist slot/queue state across restarts (empty string disables)"),
            cli::intFlag("max-queue", static_cast<int>(kDefaultMaxQueue),
                         "Most requests waiting for a free slot; beyond it a request is refused "
                         "with a comment saying the queue is full"),
            cli::stringFlag("slot-check-interval", "30s",
                            "How often each busy slot's listener is checked (at least 1s)"),
            cli::stringFlag("slot-lost-after", "10m",
                            "A busy slot whose listener fails every check for this long is lost: "
                            "its request goes to another slot or to the head of the queue"),
            cli::stringFlag("max-busy", "",
                            "Free a slot busy for longer than this (e.g. 8h), with a comment on "
                            "its issue (default: no limit)"),
            cli::stringFlag("listen", "0.0.0.0",
                            "Address to listen on (e.g. 127.0.0.1 to keep /slots, /queue and "
                            "/metrics on loopback)"),
            cli::boolFlag(std::string(trust::kAllowUnsignedFlag), false,
                          "Accept unsigned /wakeup, /slot/free, /slot/opened-pr and /broadcast "
                          "requests when no wakeup key is configured (a trusted single-host "
                          "setup only)"),
        })
        .running(&runDispatcher);
}

}  // namespace orvak::dispatcher
