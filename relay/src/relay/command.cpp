/*
 * Sets up the relay command and runs it from start to stop. Each setting has a fixed precedence: a
 * flag wins over its environment variable, which wins over a built-in default, because the
 * environment is read while the flags are declared. When the command runs, secrets, keys, listen
 * address and target ranges are checked first, so a bad setting ends the start before the store is
 * opened. The service is then opened, its routes are put on the HTTP server, and the socket is
 * opened before signals are watched. On a stop the server ends first and the service after it.
 */
#include "relay/command.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "base/build_info.h"
#include "base/log.h"
#include "base/text.h"
#include "net/http_server.h"
#include "relay/metrics.h"
#include "relay/service.h"
#include "relay/target_rules.h"
#include "sys/files.h"
#include "sys/signals.h"
#include "trust/key_settings.h"

namespace orvak::relay {
namespace {

// A stop ends within a second: running handlers get half a second to answer, deliveries under way
// a little less to finish (one cut short stays in the store and is made again after the restart).
constexpr auto kServerShutdownLimit = std::chrono::milliseconds(500);
// The two limits are used one after the other, first by the server and then by the service, so
// they add up: 500 ms + 400 ms = 900 ms. Raising either one has to leave the sum under the second.
constexpr auto kDeliveryGrace = std::chrono::milliseconds(400);

// The periods and variable names in this text are written out by hand, so a change to the
// behaviour or to a constant has to be repeated here.
constexpr const char* kLongHelp =
    "Receives Forgejo webhooks on /forgejo, turns the events orvak acts on into wakeup events and\n"
    "POSTs each one to every listener registered for it with POST /register (DELETE /register\n"
    "removes a registration). Registrations expire 25 hours after their last POST.\n"
    "\n"
    "Registrations and pending deliveries are kept in an SQLite database beside the state file\n"
    "(its .json replaced by .db); a JSON state file of an earlier version is imported once and\n"
    "renamed *.imported. A webhook answered 202 is stored; a failed delivery is retried on its "
    "own\n"
    "schedule for up to an hour, and at once when its listener registers again.\n"
    "\n"
    "Webhooks must be signed with the secret read from --secret-file or, without it, from\n"
    "ORVAK_RELAY_SECRET; --allow-unsigned accepts unsigned webhooks when no secret is configured.\n"
    "POST and DELETE /register must carry \"Authorization: Bearer <token>\" with the token read\n"
    "from --register-token-file or, without it, from ORVAK_RELAY_TOKEN;\n"
    "--allow-open-registration accepts registrations from anyone when no token is configured.\n"
    "The relay holds the deployment key, read from --wakeup-key-file or the usual key settings;\n"
    "without one it refuses to start unless --allow-unsigned-wakeups is given. A registration\n"
    "names its slot (\"slot\") and must be signed with that slot's key (X-Orvak-Timestamp,\n"
    "X-Orvak-Signature), or with the dispatcher key when it names none; only the same key can\n"
    "refresh or remove it, and the relay signs every delivery to its URL with that key.\n"
    "Registered URLs must not carry a query, and deliveries never go to a link-local,\n"
    "unspecified or multicast address unless --allow-target lists its range. A webhook whose\n"
    "body was accepted before (within 7 days) is answered \"duplicate\" and not delivered again.\n"
    "--listen and --state-file fall back to ORVAK_RELAY_LISTEN and ORVAK_RELAY_STATE_FILE,\n"
    "--secret-file to ORVAK_RELAY_SECRET_FILE, --register-token-file to\n"
    "ORVAK_RELAY_REGISTER_TOKEN_FILE, --allow-target to ORVAK_RELAY_ALLOW_TARGET.";

// A variable set to the empty string counts as unset, so callers fall through to their default and
// a value that is returned has at least one character. The value is copied because the storage
// behind getenv can change when the environment does.
std::optional<std::string> envValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// An empty host is allowed, as in ":8080", and is logged as 0.0.0.0. Port 0 asks for a free port.
struct ListenAddress {
    std::string host;
    std::uint16_t port = 0;
};

// Splits at the last colon, so a host that contains colons stays whole: "[::1]:8080" gives host
// "[::1]", brackets included, and port 8080.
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
    // The whole port text must be digits. "80x" stops before the end, "-1" does not parse as
    // unsigned, a number too big for unsigned sets ec, and 65536 fails the range check, which also
    // makes the narrowing cast below lossless.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
        return invalid();
    }
    address.port = static_cast<std::uint16_t>(value);
    return address;
}

// A secret: the trimmed content of `file` when one is named, else the value of `env`; "" when
// neither is configured. `what` names it in messages ("secret", "token").
Result<std::string> resolveSecret(const std::string& file, const char* env, std::string_view what) {
    // A named file takes precedence and the variable is then not looked at. The variable's value
    // is used as it stands, without the trimming a file's content gets.
    if (file.empty()) return envValue(env).value_or("");
    auto content = sys::readFile(file);
    if (!content) return fail(content.error().wrap("reading {1} file: {0}", what));
    std::string secret = trimSpace(*content);
    // An empty file is an error and not "no secret": an empty result means unconfigured to the
    // caller, which could then start without authentication if the matching allow flag is given.
    if (secret.empty()) return fail("{} file {} is empty", what, file);
    // Any permission bit for group or others triggers the warning: 0640 & 077 is 040, while 0600
    // gives 0. It only warns, and a mode that cannot be read is passed over.
    if (auto mode = sys::fileMode(file); mode && (*mode & 077) != 0) {
        logf("relay: warning: {} file {} can be read by other users (mode {:04o})", what, file,
             static_cast<unsigned>(*mode & 07777));
    }
    return secret;
}

// The items of a list of address ranges separated by commas or blanks.
std::vector<std::string> addressRangeList(std::string_view text) {
    std::vector<std::string> items;
    std::string item;
    for (const char c : text) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
            if (!item.empty()) items.push_back(std::exchange(item, {}));
        } else {
            item += c;
        }
    }
    if (!item.empty()) items.push_back(std::move(item));
    return items;
}

Result<void> runRelay(const cli::Command& command) {
    auto secret = resolveSecret(command.flagString("secret-file"), kSecretEnv, "secret");
    if (!secret) return fail(secret.error());
    auto token =
        resolveSecret(command.flagString("register-token-file"), kRegisterTokenEnv, "token");
    if (!token) return fail(token.error());
    // Empty here means that neither source is configured. The allow flag is consulted only in that
    // case, so it does not switch off a token that is set; the webhook secret below follows the
    // same rule.
    if (token->empty()) {
        if (!command.flagBool("allow-open-registration")) {
            return fail(
                "no registration token configured: give --register-token-file or set {}, or "
                "pass --allow-open-registration to accept registrations from anyone",
                kRegisterTokenEnv);
        }
        logf("relay: warning: no registration token configured; anyone can register");
    }
    if (secret->empty()) {
        if (!command.flagBool("allow-unsigned")) {
            return fail(
                "no webhook secret configured: give --secret-file or set {}, or pass "
                "--allow-unsigned to accept unsigned webhooks",
                kSecretEnv);
        }
        logf("relay: warning: no webhook secret configured; webhooks are not authenticated");
    }
    auto keys = trust::serviceKeys(command.flagBool(std::string(trust::kAllowUnsignedFlag)),
                                   command.flagString("wakeup-key-file"));
    if (!keys) return fail(keys.error());
    if (!keys->ring) logf("relay: warning: no wakeup key; deliveries are sent unsigned");
    if (!keys->verifying) logf("relay: {}", trust::unsignedWarning());
    auto address = parseListen(command.flagString("listen"));
    if (!address) return fail(address.error());
    std::vector<AddressRange> allowedTargets;
    // Each flag value may itself be a list, since the environment default arrives as one string.
    // The first range that does not parse stops the start.
    for (const std::string& text : command.flagStrings("allow-target")) {
        for (const std::string& item : addressRangeList(text)) {
            auto range = parseAddressRange(item);
            if (!range) return fail(range.error().wrap("--allow-target: {}"));
            allowedTargets.push_back(*range);
        }
    }

    ServiceOptions options;
    options.secret = std::move(*secret);
    options.registerToken = std::move(*token);
    options.stateFile = command.flagString("state-file");
    // The ring is moved out here, so the check for a missing key has to come earlier.
    options.keys = std::move(keys->ring);
    options.verifyRegistrations = keys->verifying;
    options.targets = TargetRules(std::move(allowedTargets));
    auto service = Service::open(std::move(options));
    if (!service) return fail(service.error());

    // Declared after the service, so it is destroyed before the service whose routes it holds.
    net::HttpServer server;
    (*service)->installRoutes(server);
    mountMetrics(server, **service);
    if (auto listening = server.listen(address->host, address->port); !listening) {
        return fail(listening.error());
    }
    // The port is asked of the server and not taken from the address, because with port 0 the real
    // one is known only after listening.
    logf("relay: listening on {}:{}", address->host.empty() ? "0.0.0.0" : address->host,
         server.port());
    logf("relay: store {}", storePathFor(command.flagString("state-file")));
    // Termination signals stay pending until the watcher takes them; it starts once the socket is
    // open so that a shutdown never races the opening.
    sys::SignalWatcher watcher([&server](int signal) {
        logf("relay: shutting down ({})", sys::signalName(signal));
        server.shutdown(kServerShutdownLimit);
    });
    // The result is held until the service has shut down, so deliveries get their grace period
    // even when serving ended with an error.
    auto served = server.serve();
    (*service)->shutdown(kDeliveryGrace);
    if (!served) return fail(served.error());
    logf("relay: stopped");
    return ok();
}

}  // namespace

std::string defaultStateFile() {
    // A relative XDG_STATE_HOME is ignored and HOME is tried next. front() is valid because
    // envValue does not return an empty string.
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
    command->version = versionLine("orvak-relay");
    auto& flags = command->flags();
    // A value from the environment becomes the flag's default and goes through the same parsing,
    // so a malformed one is reported as a bad --listen address.
    flags.addString("listen", envValue(kListenEnv).value_or(kDefaultListen),
                    "address to listen on, host:port (port 0 picks a free port)");
    flags.addString("secret-file", envValue(kSecretFileEnv).value_or(""),
                    "file holding the webhook secret (default: the secret in ORVAK_RELAY_SECRET)");
    flags.addString("state-file", envValue(kStateFileEnv).value_or(defaultStateFile()),
                    "state file; registrations and pending deliveries are kept in the database "
                    "beside it (.json replaced by .db)");
    flags.addBool("allow-unsigned", false, "accept unsigned webhooks when no secret is configured");
    flags.addString(
        "register-token-file", envValue(kRegisterTokenFileEnv).value_or(""),
        "file holding the token POST/DELETE /register must carry (default: ORVAK_RELAY_TOKEN)");
    flags.addBool("allow-open-registration", false,
                  "accept registrations without a token when none is configured");
    flags.addString("wakeup-key-file", "",
                    "file holding the deployment key (default: "
                    "ORVAK_WAKEUP_KEY, ORVAK_WAKEUP_KEY_FILE, $CREDENTIALS_DIRECTORY/wakeup-key, "
                    "~/.config/orvak/wakeup-key)");
    flags.addBool(std::string(trust::kAllowUnsignedFlag), false,
                  "accept unsigned registrations and send deliveries unsigned when no wakeup key "
                  "is configured");
    // The variable's whole text becomes one list element; runRelay splits it into ranges.
    flags.addStrings("allow-target",
                     envValue(kAllowTargetEnv)
                         ? std::vector<std::string>{*envValue(kAllowTargetEnv)}
                         : std::vector<std::string>{},
                     "address range (CIDR) deliveries may go to although it is link-local, "
                     "unspecified or multicast (repeatable; default: ORVAK_RELAY_ALLOW_TARGET)");
    // Captures nothing and reads its settings from the command it is handed, so it does not depend
    // on the local pointer that is returned below.
    command->action = [](cli::Command& self, const std::vector<std::string>&) {
        return runRelay(self);
    };
    return command;
}

}  // namespace orvak::relay
