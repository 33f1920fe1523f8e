#pragma once
// Small text rules of the HTTP server: header names and values, dates, request targets.

#include <chrono>
#include <string>
#include <string_view>

namespace orvak::net::detail {

/// ASCII case-insensitive equality.
bool equalFold(std::string_view a, std::string_view b);

/// An HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"), independent of the locale.
std::string httpDate(std::chrono::system_clock::time_point when);

/// Splits a request target into path and query; an absolute-form target loses its scheme and host.
void splitTarget(std::string_view target, std::string& path, std::string& query);

/// Header names must be tokens.
bool validHeaderName(std::string_view name);

/// A header value without line breaks or NULs, so that no handler can split the answer.
std::string cleanHeaderValue(std::string_view value);

/// Whether an answer with this status carries a body (not 1xx, 204 or 304).
bool statusAllowsBody(int status);

}  // namespace orvak::net::detail
