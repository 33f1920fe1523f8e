/*
 * Extracts the next-page target from HTTP Link headers and turns it into an absolute URL on the
 * same origin as the current page. `nextLink` hands each Link value to a reader that moves one
 * position forward through the text, target first and parameters after. `sameOriginUrl` then
 * resolves the target and refuses it unless scheme and authority match the page's.
 */
#include "codesearch/link_header.h"

#include "base/text.h"

namespace orvak::codesearch {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Walks one Link field value link by link; stops at the end or at text that is not a link.
class LinkReader {
public:
    // The reader keeps a view, so the header text must outlive it; the values it returns are
    // copies.
    explicit LinkReader(std::string_view text) : text_(text) {}

    // The target of the next link whose relation types include "next", if any.
    std::optional<std::string> findNext() {
        while (true) {
            skip([](char c) { return isBlank(c) || c == ','; });
            // Text that does not start with '<' ends the search of this value, as does a target
            // without a closing '>'.
            if (pos_ >= text_.size() || text_[pos_] != '<') return std::nullopt;
            const std::size_t close = text_.find('>', pos_);
            if (close == std::string_view::npos) return std::nullopt;
            // The target is cut out by its brackets, so commas and semicolons inside the URL do
            // not split it.
            const std::string target(text_.substr(pos_ + 1, close - pos_ - 1));
            pos_ = close + 1;
            // The parameters are read whether or not they match, because that is what moves `pos_`
            // on to the next link.
            if (const auto rel = readParams(); rel && hasNext(*rel)) return target;
        }
    }

private:
    template <typename Pred>
    void skip(Pred pred) {
        while (pos_ < text_.size() && pred(text_[pos_])) ++pos_;
    }

    // The parameters after a target up to the next link; returns the first `rel` value.
    std::optional<std::string> readParams() {
        std::optional<std::string> rel;
        while (true) {
            skip(isBlank);
            if (pos_ >= text_.size() || text_[pos_] != ';') break;
            ++pos_;
            skip(isBlank);
            const std::size_t nameStart = pos_;
            skip([](char c) { return !isBlank(c) && c != '=' && c != ';' && c != ','; });
            const std::string_view name = text_.substr(nameStart, pos_ - nameStart);
            skip(isBlank);
            std::string value;
            // A parameter without '=' keeps an empty value and reading goes on with the next one.
            if (pos_ < text_.size() && text_[pos_] == '=') {
                ++pos_;
                skip(isBlank);
                value = readValue();
            }
            // The first `rel` counts even when it is empty; a later one in the same link is
            // ignored.
            if (equalFoldAscii(name, "rel") && !rel) rel = value;
        }
        // Skip anything unexpected up to the next link.
        skip([](char c) { return c != ','; });
        return rel;
    }

    // A quoted value may hold commas and semicolons, which would otherwise end it. A backslash
    // makes the next character literal, so \" adds a quote instead of closing the value. A missing
    // closing quote takes the rest of the text.
    std::string readValue() {
        std::string value;
        if (pos_ < text_.size() && text_[pos_] == '"') {
            ++pos_;
            while (pos_ < text_.size() && text_[pos_] != '"') {
                if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
                value += text_[pos_++];
            }
            if (pos_ < text_.size()) ++pos_;
            return value;
        }
        const std::size_t start = pos_;
        skip([](char c) { return !isBlank(c) && c != ';' && c != ','; });
        return std::string(text_.substr(start, pos_ - start));
    }

    // Whether the space-separated relation types include "next" (any letter case).
    static bool hasNext(std::string_view rel) {
        // Whole words are compared: "prev next" matches on its second piece, "nextpage" does not.
        // Double spaces give an empty piece, which matches nothing.
        std::size_t start = 0;
        while (start <= rel.size()) {
            std::size_t end = rel.find(' ', start);
            if (end == std::string_view::npos) end = rel.size();
            if (equalFoldAscii(rel.substr(start, end - start), "next")) return true;
            start = end + 1;
        }
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// "scheme://authority" of an http(s) URL, lower-cased; nothing for any other form.
std::optional<std::string> originOf(std::string_view url) {
    const std::size_t separator = url.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    const std::string scheme = toLowerAscii(url.substr(0, separator));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    const std::size_t start = separator + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    if (end == start) return std::nullopt;
    return scheme + "://" + toLowerAscii(url.substr(start, end - start));
}

}  // namespace

// Repeated Link headers are tried in order, and the first that yields a next target wins. No
// result means the current page is the last.
std::optional<std::string> nextLink(const net::HttpHeaders& headers) {
    for (const auto& [name, value] : headers) {
        if (!equalFoldAscii(name, "Link")) continue;
        if (auto target = LinkReader(value).findNext()) return target;
    }
    return std::nullopt;
}

Result<std::string> sameOriginUrl(std::string_view pageUrl, std::string_view link) {
    const auto pageOrigin = originOf(pageUrl);
    if (!pageOrigin) return fail("refusing Sourcebot next-page link {}: bad page URL", quote(link));
    std::string absolute;
    if (hasPrefix(link, "//")) {
        absolute = pageOrigin->substr(0, pageOrigin->find(':')) + ":" + std::string(link);
    } else if (hasPrefix(link, "/")) {
        absolute = *pageOrigin + std::string(link);
    } else {
        absolute = std::string(link);
    }
    // Links relative to the current page, such as "?page=2" or "page2", have no origin and are
    // refused here.
    const auto linkOrigin = originOf(absolute);
    if (!linkOrigin) {
        return fail("refusing Sourcebot next-page link {}: not an absolute URL or path",
                    quote(link));
    }
    if (*linkOrigin != *pageOrigin) {
        return fail("refusing Sourcebot next-page link {}: it leads away from {}", quote(link),
                    *pageOrigin);
    }
    // Origins were compared in lower case, but an absolute link is returned with its own spelling.
    return absolute;
}

}  // namespace orvak::codesearch
