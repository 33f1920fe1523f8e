#pragma once
// Token resolution: each resolver tries its sources in a fixed order and returns the first
// non-empty token, or a message naming every source. Environment variables count only when set
// to a non-empty value; failures of the slot and credentials steps are never reported.

#include <string>
#include <string_view>

#include "base/result.h"

namespace orvak::shell {

/// A Forgejo token without regard to the current slot: FORGEJO_TOKEN, then the tea configuration
/// for `host`; else "no token found; set FORGEJO_TOKEN or configure tea".
Result<std::string> resolveToken(std::string_view host);

/// The current slot's Forgejo token: FORGEJO_TOKEN, then the slot's `forgejo_token` in the
/// credentials file, then the tea configuration for `host`; else "no Forgejo token found; set
/// FORGEJO_TOKEN, run 'orvak forgejo provision --save', or configure tea".
Result<std::string> resolveForgejoToken(std::string_view host);

/// The current slot's Matrix token: MATRIX_TOKEN, then the slot's `matrix_token` in the
/// credentials file, then MATRIX_BOT_TOKEN; else "no Matrix token found; set MATRIX_TOKEN, run
/// 'orvak matrix provision --save', or set MATRIX_BOT_TOKEN".
Result<std::string> resolveMatrixToken();

}  // namespace orvak::shell
