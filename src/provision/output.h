#pragma once
// What the provisioning commands print: per-account results as a table, JSON or (forge tokens
// only) `--slot-token` lines for `dispatcher run`.

#include <string>
#include <string_view>
#include <vector>

namespace orvak::provision {

/// One provisioned forge account.
struct ForgejoResult {
    std::string slot;
    std::string username;
    std::string token;
    bool created = false;
};

/// One provisioned chat account.
struct MatrixResult {
    std::string slot;
    std::string username;
    std::string mxid;
    std::string token;
    bool created = false;
};

/// The forge results in `format`: "json" (keys Slot, Username, Token, Created), "shell" (one
/// "--slot-token <slot>=<token>" line each), anything else the table.
std::string renderForgejoResults(const std::vector<ForgejoResult>& results,
                                 std::string_view format);

/// The chat results in `format`: "json" (keys slot, username, mxid, token, created), anything
/// else the table.
std::string renderMatrixResults(const std::vector<MatrixResult>& results, std::string_view format);

}  // namespace orvak::provision
