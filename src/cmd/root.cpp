#include "cmd/root.h"

#include <iostream>
#include <string>
#include <vector>

#include "agent/commands.h"
#include "base/build_info.h"
#include "base/terminal_stream.h"
#include "codesearch/commands.h"
#include "dispatcher/commands.h"
#include "forgejo/commands.h"
#include "matrix/messaging_commands.h"
#include "provision/commands.h"
#include "trust/wakeup_key_command.h"

namespace orvak::cmd {

Result<std::unique_ptr<cli::Command>> buildRoot() {
    // Each family declares where its commands go; the order here does not matter.
    std::vector<cli::CommandSpec> commands;
    cli::append(commands, agent::commands());
    cli::append(commands, codesearch::commands());
    cli::append(commands, dispatcher::commands());
    cli::append(commands, forgejo::ciCommands());
    cli::append(commands, forgejo::ciWorkflowCommands());
    cli::append(commands, forgejo::commentCommands());
    cli::append(commands, forgejo::issueCommands());
    cli::append(commands, forgejo::prCommands());
    cli::append(commands, matrix::messagingCommands());
    cli::append(commands, provision::forgejoProvisionCommands());
    cli::append(commands, provision::mirrorRepoCommands());
    cli::append(commands, provision::keycloakCommands());
    cli::append(commands, provision::matrixProvisionCommands());
    cli::append(commands, trust::wakeupKeyCommands());
    commands.push_back(
        cli::command("", "version", "Print the version, the commit and the build type")
            .running([](const cli::Command& self) -> Result<void> {
                self.out() << versionLine("orvak") << "\n";
                return ok();
            }));
    auto root = cli::buildCommandTree(cli::group("", "orvak", "OLMA orvak monorepo toolkit"),
                                      std::move(commands));
    if (root) (*root)->version = versionLine("orvak");
    return root;
}

int run(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto root = buildRoot();
    if (!root) {
        std::cerr << "Error: " << root.error().message() << "\n";
        return 1;
    }
    // Commands print text that servers sent (titles, bodies, messages, error answers): standard
    // output and standard error pass through the terminal filter, whether they go to a terminal,
    // a pipe or a file. Commands that must write stored bytes as they are use rawOut().
    TerminalSafeStream out(std::cout);
    TerminalSafeStream err(std::cerr);
    return cli::execute(**root, args, out, err, std::cout);
}

}  // namespace orvak::cmd
