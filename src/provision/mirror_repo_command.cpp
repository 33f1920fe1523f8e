// `forgejo mirror-repo <remote-url>`: a pull mirror of an external repository, and the line to
// add to the code-search server's repository list.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/command.h"
#include "provision/commands.h"
#include "provision/mirror_repo.h"
#include "shell/defaults.h"
#include "shell/tokens.h"

namespace orvak::provision {
namespace {

constexpr const char* kMirrorRepoLong =
    "Creates a mirrored repository in Forgejo that tracks an external Git URL.\n"
    "\n"
    "Forgejo polls the remote at --mirror-interval and syncs new commits automatically.\n"
    "The mirrored repo can then be added to Sourcebot's config for indexing.\n"
    "\n"
    "After mirroring, add the repo name to the 'repos' list in:\n"
    "  k8s/configs/environments/sourcebot/main.jsonnet (configmap section)\n"
    "Then apply: bazel run //k8s/configs/environments/sourcebot:sourcebot.apply\n"
    "\n"
    "Examples:\n"
    "  orvak forgejo mirror-repo https://github.com/abseil/abseil-cpp \\\n"
    "    --owner dorvel --name abseil-cpp\n"
    "\n"
    "  orvak forgejo mirror-repo https://github.com/google/googletest \\\n"
    "    --owner dorvel --name googletest --private";

// The configmap entry always names the code-search owner, whatever --owner says.
constexpr const char* kSourcebotOwner = "dorvel/";

// Every check that needs no network runs before the request, so a missing owner creates nothing on
// the server. The mirror flag is not set here: it keeps the true that MigrateRepoRequest gives it.
Result<void> runMirrorRepo(cli::Command& command, const std::string& remoteUrl) {
    const std::string host = command.flagString("host");
    // The token is looked up for the same host that the request goes to below. This comes before
    // the owner check, so with both missing the token error is the one reported.
    auto token = shell::resolveToken(host);
    if (!token) return fail(token.error());

    MigrateRepoRequest request;
    request.cloneAddr = remoteUrl;
    request.repoName = command.flagString("name");
    // An empty --name counts as not given. The inferred name can be empty too, for a URL ending in
    // '/', and is then sent as it is.
    if (request.repoName.empty()) request.repoName = repoNameFromUrl(remoteUrl);
    request.repoOwner = command.flagString("owner");
    if (request.repoOwner.empty()) return fail("--owner is required");
    request.mirrorInterval = command.flagString("mirror-interval");
    request.isPrivate = command.flagBool("private");

    // The scheme is fixed here, so --host takes a bare host name, with a port if needed, and not a
    // full URL.
    auto response = forgejoMirrorRepo("https://" + host, *token, request);
    if (!response) return fail(response.error());
    // The link comes from the server's answer, but the configmap entry is built from the requested
    // name: with the name "tool" it reads "dorvel/tool" in quotes.
    command.out() << "Mirrored: " << response->htmlUrl << "\n"
                  << "Add to sourcebot configmap: " << quote(kSourcebotOwner + request.repoName)
                  << "\n";
    return ok();
}

}  // namespace

// Flags are looked up by their text, so a name changed here must change in runMirrorRepo too. The
// --host default is computed while this list is built, before the command runs.
std::vector<cli::CommandSpec> mirrorRepoCommands() {
    return {
        cli::command("forgejo", "mirror-repo <remote-url>",
                     "Create a live Forgejo mirror of an external repository")
            .describedAs(kMirrorRepoLong)
            .accepting(cli::exactArgs(1))
            .withFlags({
                cli::stringFlag("host", shell::forgejoHost(), "Forgejo hostname"),
                cli::stringFlag("owner", "", "Forgejo owner for the new repo (required)"),
                cli::stringFlag("name", "", "Repo name on Forgejo (default: inferred from URL)"),
                cli::boolFlag("private", false, "Make the mirrored repo private"),
                cli::stringFlag("mirror-interval", "8h0m0s", "How often to sync from the remote"),
            })
            .running([](cli::Command& self, const std::vector<std::string>& args) {
                // exactArgs(1) is what makes args[0] valid; loosening it would need a size check
                // here.
                return runMirrorRepo(self, args[0]);
            }),
    };
}

}  // namespace orvak::provision
