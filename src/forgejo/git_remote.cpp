#include "forgejo/git_remote.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "sys/process.h"

namespace orvak::forgejo {
namespace {

// Standard output of `git <args>`; standard error is collected and dropped.
Result<std::string> gitOutput(const std::vector<std::string>& args) {
    sys::ProcessOptions options;
    options.stderrMode = sys::ProcessOptions::Stderr::Capture;
    auto result = sys::runProgram("git", args, options);
    if (!result) return fail(result.error());
    return std::move(result->out);
}

}  // namespace

Result<std::string> repoFromRemoteUrl(std::string_view remote) {
    std::string url = trimSpace(remote);
    if (hasSuffix(url, ".git")) url.resize(url.size() - 4);
    const auto slash = url.rfind('/');
    if (slash == std::string::npos) return fail("cannot parse repo from remote URL {}", quote(url));

    const std::string_view prefix = std::string_view(url).substr(0, slash);
    const std::string_view name = std::string_view(url).substr(slash + 1);
    std::string candidate;
    if (prefix.find(':') != std::string_view::npos && prefix.find('/') == std::string_view::npos) {
        candidate = std::string(prefix.substr(prefix.rfind(':') + 1)) + "/" + std::string(name);
    } else {
        // The second-to-last and last pieces of the whole text split at every '/'.
        const std::string_view text(url);
        const auto previous = slash == 0 ? std::string_view::npos : text.rfind('/', slash - 1);
        const std::string_view owner = previous == std::string_view::npos
                                           ? text.substr(0, slash)
                                           : text.substr(previous + 1, slash - previous - 1);
        candidate = std::string(owner) + "/" + std::string(name);
    }
    if (std::count(candidate.begin(), candidate.end(), '/') != 1) {
        return fail("cannot parse repo from remote URL {}", quote(url));
    }
    return candidate;
}

Result<std::string> repoFromGitRemote() {
    auto output = gitOutput({"remote", "get-url", "origin"});
    if (!output) return fail(output.error().wrap("git remote get-url origin: {}"));
    return repoFromRemoteUrl(*output);
}

Result<std::string> currentBranch() {
    auto output = gitOutput({"branch", "--show-current"});
    if (!output) return fail(output.error());
    return trimSpace(*output);
}

}  // namespace orvak::forgejo
