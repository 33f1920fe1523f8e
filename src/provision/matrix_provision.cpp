// `matrix provision`: per-slot (and dispatcher) chat accounts through the MAS command-line tool,
// each with a fresh compatibility token, optionally saved into the credentials file.

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "cli/command.h"
#include "provision/accounts.h"
#include "provision/commands.h"
#include "provision/mas.h"
#include "provision/output.h"
#include "shell/credentials.h"
#include "shell/defaults.h"
#include "shell/names.h"

namespace orvak::provision {
namespace {

// Stands where a slot name would in the results and the credentials file. The help text and the
// --dispatcher description spell it out as well, so all of them have to change together.
constexpr const char* kDispatcherKey = "orvak-dispatcher";

constexpr const char* kMatrixProvisionLong =
    "Creates a Matrix user for each named slot (via mas-cli in the MAS pod) and\n"
    "issues a new compatibility access token for each.\n"
    "\n"
    "With --operator, slot usernames follow the pattern claude-<operator>-<N>\n"
    "(e.g. claude-kiv-1 for orvak-slot-1 with --operator kiv).\n"
    "Without --operator, falls back to <slot>-bot (legacy).\n"
    "\n"
    "With --dispatcher, also provisions a dispatcher account named\n"
    "claude-<operator>-dispatcher. Its token is saved under the key\n"
    "\"orvak-dispatcher\" in credentials.json and is auto-discovered by\n"
    "orvak dispatcher run.\n"
    "\n"
    "Existing users are left untouched; only a new token is issued.\n"
    "\n"
    "Use --save to write tokens to ~/.config/orvak/credentials.json so that\n"
    "orvak subcommands (matrix-send, matrix-read, dispatcher run, etc.) discover\n"
    "them automatically.\n"
    "\n"
    "Requires kubectl access to the cluster with exec permissions on the matrix namespace.\n"
    "\n"
    "Examples:\n"
    "  orvak matrix provision \\\n"
    "    --operator kiv \\\n"
    "    --slot orvak-slot-1 --slot orvak-slot-2 --slot orvak-slot-3 --slot orvak-slot-4 \\\n"
    "    --dispatcher \\\n"
    "    --save\n"
    "\n"
    "  orvak matrix provision --operator kiv --slot orvak-slot-3 --format json";

// The server name of the user ids: the --homeserver value without one leading "https://" and
// then one leading "http://".
std::string serverName(std::string homeserver) {
    for (std::string_view scheme : {"https://", "http://"}) {
        if (hasPrefix(homeserver, scheme)) homeserver.erase(0, scheme.size());
    }
    return homeserver;
}

// Everything one run needs besides the accounts.
struct Run {
    // A reference, used for warnings while accounts are provisioned, so a Run must not outlive the
    // command it was built from.
    cli::Command& command;
    std::string ns;
    std::string server;
    bool save = false;
    // Filled in the order of provisioning: the slots as given, then the dispatcher.
    std::vector<MatrixResult> results;

    // Registers the account if missing, issues its token, records it and saves it.
    Result<void> provisionAccount(const std::string& key, const std::string& username,
                                  const std::string& displayName) {
        // For username "claude-kiv-1" and server "chat.example" this gives
        // "@claude-kiv-1:chat.example".
        const std::string mxid = "@" + username + ":" + server;
        // A false value is a success too: the account already existed and goes on to get a token.
        // Registration has to come first, because the token is issued for an account by name.
        auto created = masRegisterUser(ns, username, displayName);
        if (!created) return fail(created.error().wrap("register {1}: {0}", quote(username)));
        auto token = masIssueToken(ns, username);
        if (!token) return fail(token.error().wrap("issue token for {1}: {0}", quote(username)));
        // Recorded before the save, so a token that could not be stored is still printed at the
        // end. The token and user id are copied, not moved, as the save below reads them again.
        results.push_back({key, username, mxid, *token, *created});
        if (save) {
            // The two empty arguments are the forge token and login, which `forgejo provision`
            // supplies. A failure here only warns, since the account and its token are already in
            // place.
            if (auto saved = shell::saveSlotCredentials(key, "", "", *token, mxid); !saved) {
                command.err() << "warning: could not save credentials for " << key << ": "
                              << saved.error().message() << "\n";
            }
        }
        return ok();
    }
};

// Validates the flags before the first account is registered, then provisions one account after
// another through a shared Run and renders what it collected.
Result<void> runMatrixProvision(cli::Command& command) {
    const std::vector<std::string> slots = command.flagStrings("slot");
    const bool dispatcher = command.flagBool("dispatcher");
    const std::string operatorName = command.flagString("operator");
    // Either kind of account is enough: with --dispatcher alone the slot loop runs zero times.
    if (slots.empty() && !dispatcher) {
        return fail("at least one --slot or --dispatcher is required");
    }
    // The dispatcher's name is built around the operator; an empty one would give
    // "claude--dispatcher". Slots have a fallback name and need no operator.
    if (dispatcher && operatorName.empty()) return fail("--dispatcher requires --operator");
    // Checked under the chat rules, which are stricter than the forge's: a name with upper case
    // can be a forge login but not a chat login.
    if (auto checked = checkAccountNames(slots, operatorName, AccountService::Chat); !checked) {
        return fail(checked.error());
    }
    // The namespace is handed to kubectl after "-n" for each registration and token request, so it
    // is checked once here.
    if (auto checked = shell::checkKubernetesLabel("namespace", command.flagString("namespace"));
        !checked) {
        return fail(checked.error());
    }

    // The initialisers follow the field order of Run, ending with an empty result list.
    Run run{command,
            command.flagString("namespace"),
            serverName(command.flagString("homeserver")),
            command.flagBool("save"),
            {}};
    // The first failure ends the run without printing results. Accounts finished before it keep
    // their tokens, already saved if --save was given. The wraps nest, so a message reads from
    // slot to step to cause: "slot orvak-slot-2: issue token for ...: ...".
    for (const auto& slot : slots) {
        if (auto done = run.provisionAccount(slot, slotUsername(operatorName, slot),
                                             slotDisplayName(operatorName, slot));
            !done) {
            return fail(done.error().wrap("slot {1}: {0}", slot));
        }
    }
    // Comes after the slots, so a failing slot leaves the dispatcher's account untouched. It takes
    // the same path as a slot, with a fixed key in place of the slot name.
    if (dispatcher) {
        if (auto done = run.provisionAccount(kDispatcherKey, dispatcherUsername(operatorName),
                                             dispatcherDisplayName(operatorName));
            !done) {
            return fail(done.error().wrap("dispatcher: {}"));
        }
    }
    command.out() << renderMatrixResults(run.results, command.flagString("format"));
    return ok();
}

}  // namespace

// The default homeserver is read when this list is built. It passes through serverName like a
// given value, so either may carry a scheme.
std::vector<cli::CommandSpec> matrixProvisionCommands() {
    return {
        cli::group("", "matrix", "Manage Matrix resources (users, tokens, etc.)"),
        cli::command("matrix", "provision",
                     "Declaratively provision per-slot Matrix accounts and access tokens")
            .describedAs(kMatrixProvisionLong)
            .withFlags({
                cli::stringFlag("namespace", "matrix",
                                "Kubernetes namespace where the MAS pod runs"),
                cli::stringFlag("homeserver", shell::matrixServerName(),
                                "Matrix homeserver domain (used to construct MXIDs)"),
                cli::stringsFlag("slot", {},
                                 "Slot name to provision (repeatable, e.g. orvak-slot-1)"),
                cli::stringFlag(
                    "operator", "",
                    "Operator prefix for username derivation (e.g. kiv → claude-kiv-N)"),
                cli::boolFlag("dispatcher", false,
                              "Also provision a dispatcher Matrix account "
                              "(claude-<operator>-dispatcher), saved as orvak-dispatcher"),
                cli::stringFlag("format", "table", "Output format: table, json"),
                cli::boolFlag("save", false, "Save tokens to ~/.config/orvak/credentials.json"),
            })
            .running(&runMatrixProvision),
    };
}

}  // namespace orvak::provision
