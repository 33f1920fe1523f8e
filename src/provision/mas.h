#pragma once
// The Matrix Authentication Service's `mas-cli manage`, run inside the cluster through
// `kubectl exec`: user registration and compatibility tokens.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvak::provision {

/// The deployment `masExec` runs in.
inline constexpr const char* kMasDeployment = "deployment/matrix-matrix-authentication-service";

/// The outcome of one `mas-cli manage` run: standard output and standard error interleaved in
/// write order, and the failure when the program could not start or exited non-zero ("exit
/// status N").
struct MasOutput {
    std::string output;
    Result<void> status;
};

/// Runs `kubectl exec -n <namespace> deployment/... -- mas-cli manage <arguments...>` (no shell,
/// empty standard input) and collects its output.
MasOutput masExec(std::string_view ns, const std::vector<std::string>& arguments);

/// Registers the user (no admin rights, with the display name). True when it was created, false
/// when the tool reports "User already exists"; any other failure is
/// "register-user <q-user>: <error>\n<trimmed output>".
Result<bool> masRegisterUser(std::string_view ns, std::string_view username,
                             std::string_view displayName);

/// Issues a compatibility token for the user: the leftmost "mct_" followed by letters, digits and
/// underscores in the tool's output. Failures: "issue-compatibility-token <q-user>: <error>\n
/// <output>", or "... : no mct_ token in output:\n<output>".
Result<std::string> masIssueToken(std::string_view ns, std::string_view username);

/// The leftmost compatibility token in `output`, or "" when it holds none.
std::string findCompatibilityToken(std::string_view output);

}  // namespace orvak::provision
