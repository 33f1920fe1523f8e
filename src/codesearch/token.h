#pragma once
// The Sourcebot API key: SOURCEBOT_TOKEN, else the key file in the user's configuration directory.

#include <string>

#include "base/result.h"

namespace orvak::codesearch {

/// SOURCEBOT_TOKEN when set and not empty (verbatim); else the content of
/// ~/.config/orvak/sourcebot-token with surrounding white space removed, when not blank; else
/// "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to
/// ~/.config/orvak/sourcebot-token".
Result<std::string> resolveSourcebotToken();

}  // namespace orvak::codesearch
