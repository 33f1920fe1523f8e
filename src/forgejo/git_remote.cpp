#include "forgejo/git_remote.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "net/url.h"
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

// The remote as an error message shows it: the user information of the URL form
// ("https://oauth2:TOKEN@host/o/n") as "***", since it often holds a token.
std::string shownRemote(std::string_view url) {
    const auto userInfo = net::userInfoSpan(url);
    if (!userInfo) return quote(url);
    return quote(std::string(url.substr(0, userInfo->begin)) + "***" +
                 std::string(url.substr(userInfo->end)));
}

}  // namespace

Result<std::string> repoFromRemoteUrl(std::string_view remote) {
    std::string url = trimSpace(remote);
    if (hasSuffix(url, ".git")) url.resize(url.size() - 4);
    const std::string_view text(url);
    const auto slash = text.rfind('/');
    if (slash == std::string_view::npos) {
        return fail("cannot parse repo from remote URL {}", shownRemote(url));
    }
    const std::string_view prefix = text.substr(0, slash);
    const std::string_view name = text.substr(slash + 1);
    std::string_view owner;
    if (prefix.find(':') != std::string_view::npos && prefix.find('/') == std::string_view::npos) {
        owner = prefix.substr(prefix.rfind(':') + 1);  // scp form: user@host:owner/name
    } else {
        const auto previous = prefix.rfind('/');
        owner = previous == std::string_view::npos ? prefix : prefix.substr(previous + 1);
    }
    // A trailing '/' (".../name.git/") or a single leading one ("/name") leaves a part empty.
    if (owner.empty() || name.empty()) {
        return fail("cannot parse repo from remote URL {}", shownRemote(url));
    }
    return fmt::format("{}/{}", owner, name);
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
