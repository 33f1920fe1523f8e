#include "cmd/root.h"

#include <iostream>
#include <string>
#include <vector>

#include "agent/commands.h"
#include "codesearch/commands.h"
#include "dispatcher/commands.h"
#include "forgejo/commands.h"
#include "matrix/messaging_commands.h"
#include "provision/commands.h"
#include "trust/wakeup_key_command.h"

namespace orvak::cmd {

std::unique_ptr<cli::Command> buildRoot() {
    auto root = std::make_unique<cli::Command>("orvak", "OLMA orvak monorepo toolkit");

    // The forgejo group exists before any family registers: mirror-repo attaches to it first, and
    // the provision step puts it under the root.
    auto forgejoGroup =
        std::make_unique<cli::Command>("forgejo", "Manage Forgejo resources (users, tokens, etc.)");

    // One registration step per command family, in this order. The ci workflow step attaches to
    // the root's "ci" child when there is one, else to the root.
    agent::registerCommands(*root);
    forgejo::registerCiCommands(*root);
    forgejo::registerCiWorkflowCommands(*root);
    forgejo::registerCommentCommand(*root);
    codesearch::registerCommands(*root);
    dispatcher::registerCommands(*root);
    provision::registerForgejoMirrorRepo(*forgejoGroup);
    provision::registerForgejoProvision(*forgejoGroup);
    root->addCommand(std::move(forgejoGroup));
    forgejo::registerIssueCommands(*root);
    provision::registerKeycloakCommands(*root);
    matrix::registerMessagingCommands(*root);
    provision::registerMatrixProvision(*root);
    forgejo::registerPrCommands(*root);
    trust::registerWakeupKeyCommands(*root);
    return root;
}

int run(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto root = buildRoot();
    return cli::execute(*root, args, std::cout, std::cerr);
}

}  // namespace orvak::cmd
