#include "relay/command.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "net/http_server.h"
#include "relay/service.h"
#include "sys/files.h"
#include "sys/signals.h"

namespace orvak::relay {
namespace {

constexpr auto kServerShutdownLimit = std::chrono::seconds(5);
constexpr auto kDeliveryGrace = std::chrono::seconds(3);

constexpr const char* kLongHelp =
    "Receives Forgejo webhooks on /forgejo, turns the events orvak acts on into wakeup events and\n"
    "POSTs each one to every listener registered for it with POST /register (DELETE /register\n"
    "removes a registration). Registrations are kept in the state file and expire 25 hours after\n"
    "their last POST.\n"
    "\n"
    "Webhooks must be signed with the secret read from --secret-file or, without it, from\n"
    "ORVAK_RELAY_SECRET; --allow-unsigned accepts unsigned webhooks when no secret is configured.\n"
    "--listen and --state-file fall back to ORVAK_RELAY_LISTEN and ORVAK_RELAY_STATE_FILE,\n"
    "--secret-file to ORVAK_RELAY_SECRET_FILE.";

std::optional<std::string> envValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

struct ListenAddress {
    std::string host;
    std::uint16_t port = 0;
};

Result<ListenAddress> parseListen(const std::string& text) {
    const auto colon = text.rfind(':');
    const auto invalid = [&] {
        return fail("invalid --listen address {}: want host:port", quote(text));
    };
    if (colon == std::string::npos) return invalid();
    ListenAddress address{text.substr(0, colon), 0};
    const std::string port = text.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
        return invalid();
    }
    address.port = static_cast<std::uint16_t>(value);
    return address;
}

// The webhook secret: the trimmed content of the secret file when one is named, else the
// environment's; "" when neither is configured.
Result<std::string> resolveSecret(const std::string& secretFile) {
    if (secretFile.empty()) return envValue(kSecretEnv).value_or("");
    auto content = sys::readFile(secretFile);
    if (!content) return fail(content.error().wrap("reading secret file: {}"));
    std::string secret = trimSpace(*content);
    if (secret.empty()) return fail("secret file {} is empty", secretFile);
    if (auto mode = sys::fileMode(secretFile); mode && (*mode & 077) != 0) {
        logf("relay: warning: secret file {} can be read by other users (mode {:04o})", secretFile,
             static_cast<unsigned>(*mode & 07777));
    }
    return secret;
}

Result<void> runRelay(const cli::Command& command) {
    auto secret = resolveSecret(command.flagString("secret-file"));
    if (!secret) return fail(secret.error());
    if (secret->empty()) {
        if (!command.flagBool("allow-unsigned")) {
            return fail(
                "no webhook secret configured: give --secret-file or set {}, or pass "
                "--allow-unsigned to accept unsigned webhooks",
                kSecretEnv);
        }
        logf("relay: warning: no webhook secret configured; webhooks are not authenticated");
    }
    auto address = parseListen(command.flagString("listen"));
    if (!address) return fail(address.error());

    ServiceOptions options;
    options.secret = std::move(*secret);
    options.registry.stateFile = command.flagString("state-file");
    auto service = Service::open(std::move(options));
    if (!service) return fail(service.error());

    net::HttpServer server;
    (*service)->installRoutes(server);
    if (auto listening = server.listen(address->host, address->port); !listening) {
        return fail(listening.error());
    }
    logf("relay: listening on {}:{}", address->host.empty() ? "0.0.0.0" : address->host,
         server.port());
    logf("relay: state file {}", command.flagString("state-file"));
    // Termination signals stay pending until the watcher takes them; it starts once the socket is
    // open so that a shutdown never races the opening.
    sys::SignalWatcher watcher([&server](int signal) {
        logf("relay: shutting down ({})", sys::signalName(signal));
        server.shutdown(kServerShutdownLimit);
    });
    auto served = server.serve();
    (*service)->shutdown(kDeliveryGrace);
    if (!served) return fail(served.error());
    logf("relay: stopped");
    return ok();
}

}  // namespace

std::string defaultStateFile() {
    if (const auto state = envValue("XDG_STATE_HOME"); state && state->front() == '/') {
        return *state + "/orvak/relay-state.json";
    }
    if (const auto home = envValue("HOME")) return *home + "/.local/state/orvak/relay-state.json";
    return "/tmp/orvak-relay-state.json";
}

std::unique_ptr<cli::Command> newRelayCommand() {
    auto command = std::make_unique<cli::Command>(
        "orvak-relay", "Webhook relay: forwards Forgejo events to registered wakeup listeners",
        kLongHelp);
    command->args = cli::noArgs();
    auto& flags = command->flags();
    flags.addString("listen", envValue(kListenEnv).value_or(kDefaultListen),
                    "address to listen on, host:port (port 0 picks a free port)");
    flags.addString("secret-file", envValue(kSecretFileEnv).value_or(""),
                    "file holding the webhook secret (default: the secret in ORVAK_RELAY_SECRET)");
    flags.addString("state-file", envValue(kStateFileEnv).value_or(defaultStateFile()),
                    "file keeping the registrations across restarts");
    flags.addBool("allow-unsigned", false, "accept unsigned webhooks when no secret is configured");
    command->action = [](cli::Command& self, const std::vector<std::string>&) {
        return runRelay(self);
    };
    return command;
}

}  // namespace orvak::relay
