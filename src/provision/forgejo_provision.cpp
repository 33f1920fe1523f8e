// `forgejo provision`: per-slot forge accounts, fresh passwords and tokens, collaborator grants,
// optionally saved into the credentials file.

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "cli/command.h"
#include "provision/accounts.h"
#include "provision/commands.h"
#include "provision/forgejo_admin_client.h"
#include "provision/output.h"
#include "provision/password.h"
#include "shell/credentials.h"
#include "shell/defaults.h"
#include "shell/names.h"
#include "shell/secret_flags.h"
#include "shell/tokens.h"

namespace orvak::provision {
namespace {

// Adjacent literals join into one string, so each line of the help has to carry its own "\n". Flag
// names and the credentials path are repeated by hand in the flag list at the end, and a rename
// has to touch both.
constexpr const char* kForgejoProvisionLong =
    "Creates a Forgejo user for each named slot (if it does not already exist),\n"
    "generates a new API token, and optionally grants write access to repositories.\n"
    "\n"
    "With --operator, usernames follow the pattern claude-<operator>-<N>\n"
    "(e.g. claude-kiv-1 for orvak-slot-1 with --operator kiv).\n"
    "Without --operator, falls back to <slot>-bot (legacy).\n"
    "\n"
    "Existing users are left untouched; only a new token is generated.\n"
    "\n"
    "Use --repo to grant write collaborator access to a repository (repeatable).\n"
    "Use --save to write tokens to ~/.config/orvak/credentials.json so that\n"
    "orvak subcommands discover them automatically.\n"
    "\n"
    "Examples:\n"
    "  orvak forgejo provision \\\n"
    "    --operator kiv \\\n"
    "    --slot orvak-slot-1 --slot orvak-slot-2 \\\n"
    "    --slot orvak-slot-3 --slot orvak-slot-4 \\\n"
    "    --repo dorvel/orvak \\\n"
    "    --save\n"
    "\n"
    "  # Emit shell-eval-able export lines:\n"
    "  orvak forgejo provision --operator kiv --slot orvak-slot-1 --format shell";

// One --repo value, split into the two parts that addCollaborator takes separately.
struct RepoRef {
    std::string owner;
    std::string name;
};

// Splits each value at its first slash: "dorvel/orvak" gives owner "dorvel" and name "orvak",
// while "a/b/c" gives owner "a" and name "b/c". One value without a slash fails the whole list. An
// empty list is valid and means no grants.
Result<std::vector<RepoRef>> parseRepos(const std::vector<std::string>& values) {
    std::vector<RepoRef> repos;
    for (const auto& value : values) {
        const auto slash = value.find('/');
        if (slash == std::string::npos) {
            return fail("--repo {} must be in owner/repo format", quote(value));
        }
        repos.push_back({value.substr(0, slash), value.substr(slash + 1)});
    }
    return repos;
}

// Makes sure the slot's account exists, gives it a new password and token and the grants.
Result<ForgejoResult> provisionSlot(const ForgejoAdminClient& client, const std::string& slot,
                                    const std::string& operatorName, const std::string& emailDomain,
                                    const std::vector<RepoRef>& repos) {
    // With operator "kiv" and slot "orvak-slot-1" the login is "claude-kiv-1"; without an operator
    // it is "orvak-slot-1-bot". The address is built from the login, so it differs between slots
    // exactly when the logins do.
    const std::string login = slotUsername(operatorName, slot);
    const std::string email = login + "@" + emailDomain;

    // In the wrap patterns {0} is the original error and {1} onwards are the extra arguments,
    // which lets a message name the failed step first and its cause last.
    auto exists = client.userExists(login);
    if (!exists) return fail(exists.error().wrap("checking user {1}: {0}", quote(login)));
    if (!*exists) {
        if (auto created = client.createUser(login, email); !created) {
            return fail(created.error().wrap("creating user {1}: {0}", quote(login)));
        }
    }
    // Runs for new and existing accounts alike: the token request below needs a password known
    // here, and createUser does not hand back the one it chose. An existing account's former
    // password is therefore replaced on each run. The new one is neither returned nor saved; only
    // the token leaves this function.
    auto password = generatePassword();
    if (!password)
        return fail(password.error().wrap("setting password for {1}: {0}", quote(login)));
    if (auto set = client.setPassword(login, *password); !set) {
        return fail(set.error().wrap("setting password for {1}: {0}", quote(login)));
    }
    auto token = client.generateToken(login, *password);
    if (!token) return fail(token.error().wrap("generating token for {1}: {0}", quote(login)));
    // The grants come last, so a failure here leaves the account, its new password and its token
    // in place on the server, but the token is not returned. Another run then finds the account
    // existing, skips the creation and issues a further token.
    for (const auto& repo : repos) {
        if (auto granted = client.addCollaborator(repo.owner, repo.name, login); !granted) {
            return fail(granted.error().wrap("granting {1} access to {2}/{3}: {0}", quote(login),
                                             repo.owner, repo.name));
        }
    }
    // The last field tells whether this call created the account: it is false when userExists had
    // found it.
    return ForgejoResult{slot, login, std::move(*token), !*exists};
}

// Checks the names and the mail domain, finds the administrator's token and parses the
// repositories before the loop makes its first client call, so input rejected by these steps
// changes no account. New checks belong above the loop for the same reason.
Result<void> runForgejoProvision(cli::Command& command) {
    const std::vector<std::string> slots = command.flagStrings("slot");
    if (slots.empty()) return fail("at least one --slot is required");
    if (auto checked =
            checkAccountNames(slots, command.flagString("operator"), AccountService::Forge);
        !checked) {
        return fail(checked.error());
    }
    // The domain becomes the part after "@" in the address of each account created below.
    if (auto checked = shell::checkMailDomain("email-domain", command.flagString("email-domain"));
        !checked) {
        return fail(checked.error());
    }

    const std::string host = command.flagString("host");
    // Notices from the flag resolver go to the error stream. Standard output carries only the
    // rendered results, which matters for --format shell, whose lines are meant to be evaluated.
    auto given = shell::resolveSecretFlag(
        {"admin-token", "FORGEJO_TOKEN"}, command.flagString("admin-token"),
        command.flagString("admin-token-file"),
        [&command](const std::string& line) { command.err() << line << "\n"; });
    if (!given) return fail(given.error());
    std::string token = std::move(*given);
    // An empty token is not yet a failure: it means that neither the flags nor the environment
    // gave one, and the lookup for this host is the last source tried. Only when that fails too
    // does the command stop.
    if (token.empty()) {
        auto resolved = shell::resolveToken(host);
        if (!resolved) {
            return fail(resolved.error().wrap(
                "no Forgejo token: {} (set --admin-token-file or FORGEJO_TOKEN, or configure "
                "tea)"));
        }
        token = std::move(*resolved);
    }
    const ForgejoAdminClient client(host, std::move(token));

    // Parsed once for all slots: each slot's account is granted the same repositories.
    auto repos = parseRepos(command.flagStrings("repo"));
    if (!repos) return fail(repos.error());

    const std::string operatorName = command.flagString("operator");
    const std::string emailDomain = command.flagString("email-domain");
    const bool save = command.flagBool("save");
    std::vector<ForgejoResult> results;
    // Slots are handled in the order given, and the first failure ends the run before anything is
    // rendered. If the second of three slots fails, the first keeps its new password and token,
    // the third is untouched, and no results are printed.
    for (const auto& slot : slots) {
        auto result = provisionSlot(client, slot, operatorName, emailDomain, *repos);
        if (!result) return fail(result.error());
        // Saving happens inside the loop, so the tokens of finished slots are already stored when
        // a later slot fails. The two empty arguments are the chat token and user id, which
        // `matrix provision` fills while it leaves the forge pair empty. A failed save only warns,
        // because the token still appears in the rendered results.
        if (save) {
            if (auto saved =
                    shell::saveSlotCredentials(slot, result->token, result->username, "", "");
                !saved) {
                command.err() << "warning: could not save credentials for " << slot << ": "
                              << saved.error().message() << "\n";
            }
        }
        // The move has to follow the save, which still reads the token and the username from this
        // result.
        results.push_back(std::move(*result));
    }
    command.out() << renderForgejoResults(results, command.flagString("format"));
    return ok();
}

}  // namespace

// The group entry comes first, and the command names "forgejo" as its parent. The defaults for the
// host and the mail domain are read when this list is built, not when the command runs.
std::vector<cli::CommandSpec> forgejoProvisionCommands() {
    return {
        cli::group("", "forgejo", "Manage Forgejo resources (users, tokens, etc.)"),
        cli::command("forgejo", "provision",
                     "Declaratively provision per-slot Forgejo accounts and API tokens")
            .describedAs(kForgejoProvisionLong)
            .withFlags({
                cli::stringFlag("host", shell::forgejoHost(), "Forgejo hostname"),
                cli::stringFlag("admin-token", "",
                                "Forgejo admin token; shown in the process list, so prefer "
                                "--admin-token-file or FORGEJO_TOKEN"),
                cli::stringFlag("admin-token-file", "",
                                "File holding the Forgejo admin token; used when --admin-token is "
                                "not given, before FORGEJO_TOKEN and the tea config"),
                cli::stringsFlag("slot", {},
                                 "Slot name to provision (repeatable, e.g. orvak-slot-1)"),
                cli::stringFlag(
                    "operator", "",
                    "Operator prefix for username derivation (e.g. kiv → claude-kiv-N)"),
                cli::stringsFlag(
                    "repo", {}, "Grant write access to this repo (repeatable, format: owner/repo)"),
                cli::stringFlag("email-domain", shell::botEmailDomain(),
                                "Domain for bot account email addresses"),
                cli::stringFlag("format", "table", "Output format: table, shell, json"),
                cli::boolFlag("save", false, "Save tokens to ~/.config/orvak/credentials.json"),
            })
            .running(&runForgejoProvision),
    };
}

}  // namespace orvak::provision
