/*
 * Declares the code search commands and connects their flags to the API client and the renderers.
 * Each run resolves the API key, sends its request to the chosen host, and writes the rendered
 * text to the command's output. The first failure is returned before any output is written.
 */
#include "codesearch/commands.h"

#include <memory>

#include "cli/command.h"
#include "codesearch/client.h"
#include "codesearch/render.h"
#include "codesearch/search_help.h"
#include "codesearch/token.h"
#include "shell/defaults.h"

namespace orvak::codesearch {
namespace {

// The flag holds a host without a scheme; HTTPS is put in front here for both commands. `--host`
// is defined on the group and reaches them by inheritance.
std::string baseUrl(const cli::Command& command) { return "https://" + command.flagString("host"); }

Result<void> runRepos(const cli::Command& command) {
    // The key is resolved first, so without one the command fails before any request.
    auto apiKey = resolveSourcebotToken();
    if (!apiKey) return fail(apiKey.error());
    auto repos = sourcebotListRepos(baseUrl(command), *apiKey);
    if (!repos) return fail(repos.error());
    command.out() << renderRepos(*repos);
    return ok();
}

Result<void> runSearch(const cli::Command& command, const std::string& query) {
    auto apiKey = resolveSourcebotToken();
    if (!apiKey) return fail(apiKey.error());
    SourcebotSearchRequest request;
    request.query = query;
    // The names in these lookups must match the flags declared in `commands()`. An empty
    // repository list is what the default gives when `--repo` is not used.
    request.repos = command.flagStrings("repo");
    request.matches = command.flagInt("matches");
    request.contextLines = command.flagInt("context");
    request.maxFileCount = command.flagInt("files");
    auto response = sourcebotSearch(baseUrl(command), *apiKey, request);
    if (!response) return fail(response.error());
    // The renderer is also told the repository filter and file limit that were sent, since it
    // receives the response and this view but not the request.
    const SearchView view{request.repos, request.maxFileCount, command.flagBool("stats")};
    command.out() << renderSearch(*response, view);
    return ok();
}

}  // namespace

// The first argument names the parent: empty for the top level, "codesearch" for the two
// subcommands. The host default is read when this list is built, before any command line is
// parsed.
std::vector<cli::CommandSpec> commands() {
    return {
        cli::group("", "codesearch", "Search code via Sourcebot")
            .withFlags({cli::stringFlag("host", shell::sourcebotHost(), "Sourcebot hostname")
                            .inheritedBySubcommands()}),
        cli::command("codesearch", "repos", "List repositories indexed by Sourcebot")
            .accepting(cli::noArgs())
            .running(&runRepos),
        cli::command("codesearch", "search <query>", "Search code across indexed repositories")
            .describedAs(searchLongHelp())
            .accepting(cli::exactArgs(1))
            .withFlags({
                cli::stringsFlag("repo", {}, "restrict search to this repo (may be repeated)"),
                cli::intFlag("matches", 5, "max matching chunks per file"),
                cli::intFlag("context", 0, "lines of context around each match"),
                cli::intFlag("files", 10, "max number of files to return"),
                cli::boolFlag("stats", false,
                              "print search statistics (match count, duration, exhaustiveness)"),
            })
            .running([](cli::Command& self, const std::vector<std::string>& args) {
                // `exactArgs(1)` guarantees the element that `front()` needs; a query of several
                // words has to be quoted in the shell to arrive as one argument.
                return runSearch(self, args.front());
            }),
    };
}

}  // namespace orvak::codesearch
