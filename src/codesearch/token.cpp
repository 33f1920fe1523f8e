/*
 * Looks up the key on every call, trying the environment before the file, and keeps no copy.
 */
#include "codesearch/token.h"

#include "base/text.h"
#include "shell/env.h"
#include "sys/files.h"

namespace orvak::codesearch {

Result<std::string> resolveSourcebotToken() {
    if (auto token = shell::envValue("SOURCEBOT_TOKEN")) return *token;
    if (auto home = shell::homeDirectory()) {
        if (auto content = sys::readFile(*home + "/.config/orvak/sourcebot-token")) {
            // An unreadable file, a blank one and an unknown home directory all end in the same
            // error below.
            if (std::string token = trimSpace(*content); !token.empty()) return token;
        }
    }
    return fail(
        "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
        "~/.config/orvak/sourcebot-token");
}

}  // namespace orvak::codesearch
