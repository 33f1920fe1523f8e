/*
 * Turns a handler's response into the message to be sent, in one pass: status line, filtered
 * headers, Date, length and a view of the body. The Connection header comes last because a header
 * met on the way may clear `keep`.
 */
#include "net/server_answer.h"

#include <fmt/format.h>

#include "net/server_text.h"

namespace orvak::net::detail {

void composeAnswer(const ServerResponse& response, unsigned version, bool headOnly, bool& keep,
                   AnswerMessage& out) {
    out.version(version == 10 ? 10 : 11);
    out.result(static_cast<unsigned>(response.status));
    // A code Beast has no name for, such as 299, goes out as "status code 299" instead of with
    // Beast's placeholder.
    if (http::obsolete_reason(out.result()) == "<unknown-status>") {
        out.reason(fmt::format("status code {}", response.status));
    }
    for (const auto& [name, value] : response.headers) {
        if (!validHeaderName(name) || equalFold(name, "Content-Length") ||
            equalFold(name, "Transfer-Encoding")) {
            continue;
        }
        if (equalFold(name, "Connection") && equalFold(value, "close")) {
            keep = false;
            continue;
        }
        // insert() keeps repeated names, so two Set-Cookie headers stay two lines.
        out.insert(name, cleanHeaderValue(value));
    }
    if (out.find(http::field::date) == out.end()) {
        out.set(http::field::date, httpDate(std::chrono::system_clock::now()));
    }
    if (statusAllowsBody(response.status)) {
        // The body goes out from where it is held (the response's own string or the shared one).
        const std::string& body = response.sharedBody ? *response.sharedBody : response.body;
        // Set before the HEAD check: HEAD announces the full size too.
        out.content_length(body.size());
        if (!headOnly) {
            out.body() = {body.data(), body.size()};
        }
    }
    out.keep_alive(keep);
}

}  // namespace orvak::net::detail
