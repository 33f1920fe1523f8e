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

std::string baseUrl(const cli::Command& command) { return "https://" + command.flagString("host"); }

Result<void> runRepos(const cli::Command& command) {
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
    request.repos = command.flagStrings("repo");
    request.matches = command.flagInt("matches");
    request.contextLines = command.flagInt("context");
    request.maxFileCount = command.flagInt("files");
    auto response = sourcebotSearch(baseUrl(command), *apiKey, request);
    if (!response) return fail(response.error());
    const SearchView view{request.repos, request.maxFileCount, command.flagBool("stats")};
    command.out() << renderSearch(*response, view);
    return ok();
}

std::unique_ptr<cli::Command> newReposCommand() {
    auto command =
        std::make_unique<cli::Command>("repos", "List repositories indexed by Sourcebot");
    command->args = cli::noArgs();
    command->action = [](cli::Command& self, const std::vector<std::string>&) {
        return runRepos(self);
    };
    return command;
}

std::unique_ptr<cli::Command> newSearchCommand() {
    auto command = std::make_unique<cli::Command>(
        "search <query>", "Search code across indexed repositories", searchLongHelp());
    command->args = cli::exactArgs(1);
    auto& flags = command->flags();
    flags.addStrings("repo", {}, "restrict search to this repo (may be repeated)");
    flags.addInt("matches", 5, "max matching chunks per file");
    flags.addInt("context", 0, "lines of context around each match");
    flags.addInt("files", 10, "max number of files to return");
    flags.addBool("stats", false,
                  "print search statistics (match count, duration, exhaustiveness)");
    command->action = [](cli::Command& self, const std::vector<std::string>& args) {
        return runSearch(self, args.front());
    };
    return command;
}

}  // namespace

void registerCommands(cli::Command& root) {
    auto group = std::make_unique<cli::Command>("codesearch", "Search code via Sourcebot");
    group->persistentFlags().addString("host", shell::sourcebotHost(), "Sourcebot hostname");
    group->addCommand(newReposCommand());
    group->addCommand(newSearchCommand());
    root.addCommand(std::move(group));
}

}  // namespace orvak::codesearch
