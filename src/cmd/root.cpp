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

namespace orvak::cmd {

std::unique_ptr<cli::Command> buildRoot() {
    auto root = std::make_unique<cli::Command>("orvak", "OLMA orvak monorepo toolkit");

    // The forgejo group exists before any family registers: mirror-repo attaches to it first, and
    // it joins the tree once a family has put a command under it.
    auto forgejo =
        std::make_unique<cli::Command>("forgejo", "Manage Forgejo resources (users, tokens, etc.)");

    // One registration step per command family, in this order.
    agent::registerCommands(*root);
    //   ci, ci logs
    forgejo::registerCiCommands(*root);
    //   ci workflow list/run      (attaches to the root's "ci" child, else to the root)
    forgejo::registerCiWorkflowCommands(*root);
    //   comment
    forgejo::registerCommentCommand(*root);
    //   codesearch repos/search
    codesearch::registerCommands(*root);
    dispatcher::registerCommands(*root);
    //   forgejo mirror-repo       (attaches to *forgejo)
    provision::registerForgejoMirrorRepo(*forgejo);
    //   forgejo provision         (attaches *forgejo to the root, then provision to it)
    provision::registerForgejoProvision(*forgejo);
    //   issue view
    forgejo::registerIssueCommands(*root);
    //   keycloak add-user
    provision::registerKeycloakCommands(*root);
    //   matrix-send, matrix-read
    matrix::registerMessagingCommands(*root);
    //   matrix provision
    provision::registerMatrixProvision(*root);
    //   pr create/list/view/merge
    forgejo::registerPrCommands(*root);

    if (!forgejo->commands().empty()) root->addCommand(std::move(forgejo));
    return root;
}

int run(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto root = buildRoot();
    return cli::execute(*root, args, std::cout, std::cerr);
}

}  // namespace orvak::cmd
