/*
 * Tests names by length, position and character set, returning ok() on a fit and otherwise an
 * error that refusal builds from the flag, the quoted value and the rule. isLabel and isSubdomain
 * hold the rules shared by the Kubernetes and workload checks. Letters and digits are explicit
 * ASCII ranges, so results don't depend on the locale, and bytes outside ASCII are refused except
 * in e-mail addresses. No value is trimmed or altered: it either fits as it stands or is refused.
 */
#include "shell/names.h"

#include <algorithm>

#include "base/text.h"

namespace orvak::shell {
namespace {

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return isLower(c) || (c >= 'A' && c <= 'Z'); }

// The flag comes without its leading dashes, which the format adds.
tl::unexpected<Error> refusal(std::string_view flag, std::string_view value,
                              std::string_view rule) {
    return fail("invalid --{} {}: {}", flag, quote(value), rule);
}

// True for an empty value, so callers have to rule out emptiness themselves.
bool allOf(std::string_view value, bool (*allowed)(char)) {
    return std::all_of(value.begin(), value.end(), allowed);
}

bool isLabel(std::string_view value) {
    if (value.empty() || value.size() > 63) return false;
    if (value.front() == '-' || value.back() == '-') return false;
    return allOf(value, [](char c) { return isLower(c) || isDigit(c) || c == '-'; });
}

bool isSubdomain(std::string_view value) {
    if (value.empty() || value.size() > 253) return false;
    while (true) {
        const auto dot = value.find('.');
        // Without a dot, find gives npos and substr takes the whole rest as the last label. A
        // leading, doubled or trailing dot leaves an empty label, which isLabel refuses: "a..b"
        // fails at its second label.
        if (!isLabel(value.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        value.remove_prefix(dot + 1);
    }
}

}  // namespace

Result<void> checkSlotName(std::string_view flag, std::string_view value) {
    // The emptiness test has to come before front(), which is undefined on an empty view. Barring
    // a leading '.' also keeps out the names "." and "..".
    const bool fits = !value.empty() && value.size() <= 63 && value.front() != '-' &&
                      value.front() != '.' && allOf(value, [](char c) {
                          return isLetter(c) || isDigit(c) || c == '-' || c == '_' || c == '.';
                      });
    if (fits) return ok();
    return refusal(flag, value,
                   "a slot name is 1 to 63 letters, digits, '-', '_' and '.', not starting with "
                   "'-' or '.'");
}

// Takes lower-case letters only, so "Bot1" is refused here but accepted by checkForgeLoginPart;
// both refuse a leading '-', '_' or '.'.
Result<void> checkLoginPart(std::string_view flag, std::string_view value) {
    const bool fits = !value.empty() && value.size() <= 40 &&
                      (isLower(value.front()) || isDigit(value.front())) &&
                      allOf(value, [](char c) {
                          return isLower(c) || isDigit(c) || c == '-' || c == '_' || c == '.';
                      });
    if (fits) return ok();
    return refusal(flag, value,
                   "a login is 1 to 40 lower-case letters, digits, '-', '_' and '.', starting with "
                   "a letter or digit");
}

Result<void> checkForgeLoginPart(std::string_view flag, std::string_view value) {
    const bool fits = !value.empty() && value.size() <= 40 &&
                      (isLetter(value.front()) || isDigit(value.front())) &&
                      allOf(value, [](char c) {
                          return isLetter(c) || isDigit(c) || c == '-' || c == '_' || c == '.';
                      });
    if (fits) return ok();
    return refusal(flag, value,
                   "a forge login is 1 to 40 letters, digits, '-', '_' and '.', starting with a "
                   "letter or digit");
}

Result<void> checkEmailAddress(std::string_view flag, std::string_view value) {
    const auto at = value.find('@');
    // The bounds on at require text on both sides, and the search from at + 1 refuses a second
    // '@': "a@b" fits, while "@b", "a@" and "a@b@c" don't.
    const bool fits = at != std::string_view::npos && at > 0 && at + 1 < value.size() &&
                      value.find('@', at + 1) == std::string_view::npos && value.front() != '-' &&
                      value.size() <= 254 && allOf(value, [](char c) {
                          // Seen as unsigned, bytes from 0x80 up, as in UTF-8 text, are above 0x20
                          // and pass; where char is signed they would compare as negative and
                          // fail.
                          const auto byte = static_cast<unsigned char>(c);
                          return byte > 0x20 && byte != 0x7f;
                      });
    if (fits) return ok();
    return refusal(flag, value,
                   "an e-mail address has one '@' with a name before it and a domain after it, no "
                   "spaces or control characters, and does not start with '-'");
}

Result<void> checkMailDomain(std::string_view flag, std::string_view value) {
    bool fits = !value.empty() && value.size() <= 253;
    // A bad label clears fits, which ends the loop; after a good last label the break does. Unlike
    // isSubdomain this accepts upper case, so "Mail.Example" fits.
    for (std::string_view rest = value; fits;) {
        const auto dot = rest.find('.');
        const std::string_view label = rest.substr(0, dot);
        fits = !label.empty() && label.size() <= 63 && label.front() != '-' &&
               label.back() != '-' &&
               allOf(label, [](char c) { return isLetter(c) || isDigit(c) || c == '-'; });
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (fits) return ok();
    return refusal(flag, value,
                   "a mail domain is labels of letters, digits and '-' joined by '.', no label "
                   "starting or ending with '-'");
}

Result<void> checkKubernetesLabel(std::string_view flag, std::string_view value) {
    if (isLabel(value)) return ok();
    return refusal(flag, value,
                   "a Kubernetes name here is 1 to 63 lower-case letters, digits and '-', "
                   "starting and ending with a letter or digit");
}

Result<void> checkKubernetesName(std::string_view flag, std::string_view value) {
    if (isSubdomain(value)) return ok();
    return refusal(flag, value,
                   "a Kubernetes object name is lower-case letters, digits and '-' in labels "
                   "joined by '.', each starting and ending with a letter or digit, at most 253 "
                   "characters");
}

Result<void> checkWorkload(std::string_view flag, std::string_view value) {
    const auto slash = value.find('/');
    // With a slash, the kind must be non-empty and consist of lower-case letters alone. A second
    // slash ends up in the name, where isLabel refuses it, so "a/b/c" fails.
    const bool fits = slash == std::string_view::npos
                          ? isSubdomain(value)
                          : slash > 0 && allOf(value.substr(0, slash), isLower) &&
                                isSubdomain(value.substr(slash + 1));
    if (fits) return ok();
    return refusal(flag, value,
                   "a workload is <kind>/<name> (e.g. statefulset/keycloak) or a pod name, in "
                   "lower-case letters, digits, '-' and '.'");
}

Result<void> checkRealm(std::string_view flag, std::string_view value) {
    // Differs from a slot name in more than length: a leading '.' is accepted here, and only a
    // leading '-' is barred.
    const bool fits =
        !value.empty() && value.size() <= 255 && value.front() != '-' && allOf(value, [](char c) {
            return isLetter(c) || isDigit(c) || c == '-' || c == '_' || c == '.';
        });
    if (fits) return ok();
    return refusal(flag, value,
                   "a realm is 1 to 255 letters, digits, '-', '_' and '.', not starting with '-'");
}

}  // namespace orvak::shell
