#pragma once
// Pagination links of an HTTP answer (RFC 8288 `Link` header fields).

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http_client.h"

namespace orvak::codesearch {

/// The target of the first link with relation type "next" among every `Link` field of the
/// answer, as written between the angle brackets; nothing when there is none.
std::optional<std::string> nextLink(const net::HttpHeaders& headers);

/// The absolute URL of `link` as found on the page at `pageUrl`: an absolute http(s) URL is kept,
/// a path beginning with "/" is joined to the page's scheme and authority. A link to another
/// scheme, host or port than the page's, or of another form, is refused with an error naming it.
Result<std::string> sameOriginUrl(std::string_view pageUrl, std::string_view link);

}  // namespace orvak::codesearch
