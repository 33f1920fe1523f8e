#include "provision/mas.h"

#include <re2/re2.h>

#include "base/text.h"
#include "shell/defaults.h"
#include "sys/process.h"

namespace orvak::provision {
namespace {

// The compatibility-token prefix followed by one or more word characters, as long as possible.
const RE2& tokenPattern() {
    static const RE2 pattern("(" + RE2::QuoteMeta(shell::kMasTokenPrefix) + "[A-Za-z0-9_]+)");
    return pattern;
}

// Output shown in an error: a token the tool printed before failing is masked, so that no
// secret ends up in an error message.
std::string shownOutput(std::string_view output) {
    std::string text = trimSpace(output);
    RE2::GlobalReplace(&text, tokenPattern(), std::string(shell::kMasTokenPrefix) + "<redacted>");
    return text;
}

}  // namespace

MasOutput masExec(std::string_view ns, const std::vector<std::string>& arguments) {
    std::vector<std::string> args{"exec", "-n",      std::string(ns), kMasDeployment,
                                  "--",   "mas-cli", "manage"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    sys::ProcessOptions options;
    options.stderrMode = sys::ProcessOptions::Stderr::MergeIntoStdout;
    auto run = sys::runProgramCapture("kubectl", args, options);
    if (!run) return {"", fail(run.error())};
    MasOutput result{std::move(run->out), sys::checkExit(*run)};
    return result;
}

Result<bool> masRegisterUser(std::string_view ns, std::string_view username,
                             std::string_view displayName) {
    // "--" ends the options: the user name is a positional value whatever it starts with.
    MasOutput run = masExec(ns, {"register-user", "--yes", "--no-admin", "--display-name",
                                 std::string(displayName), "--", std::string(username)});
    if (run.status) return true;
    if (run.output.find("User already exists") != std::string::npos) return false;
    return fail("register-user {}: {}\n{}", quote(username), run.status.error().message(),
                shownOutput(run.output));
}

Result<std::string> masIssueToken(std::string_view ns, std::string_view username) {
    MasOutput run = masExec(ns, {"issue-compatibility-token", "--", std::string(username)});
    if (!run.status) {
        return fail("issue-compatibility-token {}: {}\n{}", quote(username),
                    run.status.error().message(), shownOutput(run.output));
    }
    std::string token = findCompatibilityToken(run.output);
    if (token.empty()) {
        return fail("issue-compatibility-token {}: no {} token in output:\n{}", quote(username),
                    shell::kMasTokenPrefix, trimSpace(run.output));
    }
    return token;
}

std::string findCompatibilityToken(std::string_view output) {
    std::string token;
    if (RE2::PartialMatch(output, tokenPattern(), &token)) return token;
    return {};
}

}  // namespace orvak::provision
