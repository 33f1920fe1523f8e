#pragma once
// A small command tree for the command layer's tests, and a helper that runs it with captured
// output.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.h"

namespace orvak::cli::testing {

/// What the last action saw.
struct Seen {
    std::string path;
    std::vector<std::string> args;
};

/// The tree:
///   tool                      (root, "A test tool")
///     greet <name>            exactly 1; --greeting/-g string "Hello", --times/-n int 1, --loud
///     bool,
///                             --tag stringArray, --big int64, --verbose/-v bool
///     group                   group with persistent --host string "example.org" and --debug bool
///       list (alias ls)       no rule
///       show <id> [field]     1 to 2
///       bare                  no arguments
///       nested                group with child "leaf"
///     fail                    action fails with "boom"
///     create                  required --title and --kind strings, --body string
///     status                  no rule
std::unique_ptr<Command> makeTree(Seen& seen);

/// Result of one run.
struct RunResult {
    int status;
    std::string out;
    std::string err;
};

/// Runs `root` on `args` the way the program entry does, capturing both streams.
inline RunResult runTree(Command& root, const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = execute(root, args, out, err);
    return {status, out.str(), err.str()};
}

}  // namespace orvak::cli::testing
