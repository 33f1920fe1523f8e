#include "net/url.h"

#include <algorithm>

namespace orvak::net {
namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0x0F];
}

}  // namespace

std::string queryEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            appendEscaped(out, c);
        }
    }
    return out;
}

std::string pathSegmentEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep =
            isUnreserved(c) || c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$';
        if (keep) {
            out += ch;
        } else {
            appendEscaped(out, c);
        }
    }
    return out;
}

std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<const std::pair<std::string, std::string>*> sorted;
    sorted.reserve(pairs.size());
    for (const auto& pair : pairs) sorted.push_back(&pair);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    std::string out;
    for (const auto* pair : sorted) {
        if (!out.empty()) out += '&';
        out += queryEscape(pair->first);
        out += '=';
        out += queryEscape(pair->second);
    }
    return out;
}

std::optional<UserInfoSpan> userInfoSpan(std::string_view url) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    const auto authorityStart = schemeEnd + 3;
    const auto authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
    const auto at = url.rfind('@', authorityEnd);
    if (at == std::string_view::npos || at < authorityStart) return std::nullopt;
    return UserInfoSpan{authorityStart, at};
}

}  // namespace orvak::net
