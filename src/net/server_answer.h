#pragma once
// An answer as it goes out: the status line and headers the server writes around a handler's
// response.

#include "net/http_server.h"
#include "net/server_asio.h"

namespace orvak::net::detail {

/// An answer whose body stays where the response holds it.
using AnswerMessage = http::response<http::span_body<const char>>;

/// Fills `out` from `response` for a request of HTTP `version`: Date unless given, Content-Length
/// (the server's own count; none for statuses without a body), no body for HEAD (`headOnly`),
/// header names that are not tokens and framing headers dropped, line breaks in values blanked.
/// A "Connection: close" header clears `keep`; `keep` decides the Connection header. `response`
/// must outlive `out`.
void composeAnswer(const ServerResponse& response, unsigned version, bool headOnly, bool& keep,
                   AnswerMessage& out);

}  // namespace orvak::net::detail
