#include "matrix/messages.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/url.h"

namespace orvak::matrix {
namespace {

using Json = nlohmann::json;

constexpr std::chrono::seconds kClientTimeout{15};

// One event of a /messages chunk, as far as it is read.
struct ChunkEvent {
    std::string sender;
    std::string type;
    int64_t originServerTs = 0;
    /// Nothing when the event has no `content` at all (which does not decode as a message).
    std::optional<Json> content;
};

// The answer's body for a status below 300; else "Matrix returned HTTP {}: {}".
Result<std::string> answerBody(Result<net::HttpResponse> response) {
    if (!response) return fail(response.error());
    if (response->status >= 300) {
        return fail("Matrix returned HTTP {}: {}", response->status, trimSpace(response->body));
    }
    return std::move(response->body);
}

Result<std::vector<ChunkEvent>> parseChunk(std::string_view answer) {
    auto document = json::parse(answer);
    if (!document) return fail(document.error());
    std::vector<ChunkEvent> events;
    if (document->is_null()) return events;
    if (!document->is_object()) {
        return fail("json: cannot unmarshal {} into Go value of type matrixMessagesResponse",
                    json::kindName(*document));
    }
    const Json* chunk = json::findField(*document, "chunk");
    if (chunk == nullptr || chunk->is_null()) return events;
    if (!chunk->is_array()) return fail(json::typeError(*chunk, "chunk", "[]matrixEvent"));
    for (const Json& item : *chunk) {
        ChunkEvent event;
        if (!item.is_null()) {
            if (!item.is_object()) return fail(json::typeError(item, "chunk", "matrixEvent"));
            if (auto r = json::readField(item, "sender", event.sender); !r) return fail(r.error());
            if (auto r = json::readField(item, "type", event.type); !r) return fail(r.error());
            if (auto r = json::readField(item, "origin_server_ts", event.originServerTs); !r) {
                return fail(r.error());
            }
            if (const Json* content = json::findField(item, "content")) event.content = *content;
        }
        events.push_back(std::move(event));
    }
    return events;
}

// The `body` of a message's content; nothing when the content does not decode as a message (it
// is missing, not an object, or its body is not a string). A null content has an empty body.
std::optional<std::string> messageBody(const std::optional<Json>& content) {
    std::string body;
    if (!content || (!content->is_null() && !content->is_object())) return std::nullopt;
    if (content->is_null()) return body;
    if (!json::readField(*content, "body", body)) return std::nullopt;
    return body;
}

}  // namespace

std::string matrixRoomUrl(std::string_view homeserver, std::string_view room) {
    while (!homeserver.empty() && homeserver.back() == '/') homeserver.remove_suffix(1);
    return fmt::format("{}/_matrix/client/v3/rooms/{}", homeserver, net::pathSegmentEscape(room));
}

Result<std::string> matrixSendMessage(const std::string& homeserver, const std::string& token,
                                      const std::string& room, const std::string& body) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto txnId = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const std::string url =
        fmt::format("{}/send/m.room.message/{}", matrixRoomUrl(homeserver, room), txnId);
    const Json message{{"body", body}, {"msgtype", "m.text"}};
    auto answer = answerBody(
        net::HttpClient(kClientTimeout)
            .put(url, json::write(message),
                 {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}));
    if (!answer) return fail(answer.error());

    auto document = json::parse(*answer);
    if (!document) return fail(document.error().wrap("parsing response: {}"));
    std::string eventId;
    if (document->is_object()) {
        if (auto r = json::readField(*document, "event_id", eventId); !r) {
            return fail(r.error().wrap("parsing response: {}"));
        }
    } else if (!document->is_null()) {
        return fail(
            "parsing response: json: cannot unmarshal {} into Go value of type "
            "matrixSendResponse",
            json::kindName(*document));
    }
    return eventId;
}

Result<std::string> matrixGetMessages(const std::string& homeserver, const std::string& token,
                                      const std::string& room, int64_t limit) {
    const std::string url =
        fmt::format("{}/messages?{}", matrixRoomUrl(homeserver, room),
                    net::encodeQuery({{"dir", "b"}, {"limit", std::to_string(limit)}}));
    auto answer = answerBody(
        net::HttpClient(kClientTimeout).get(url, {{"Authorization", "Bearer " + token}}));
    if (!answer) return fail(answer.error());
    return renderRoomMessages(*answer);
}

Result<std::string> renderRoomMessages(std::string_view answer) {
    auto events = parseChunk(answer);
    if (!events) return fail(events.error().wrap("parsing response: {}"));
    std::string out;
    for (auto event = events->rbegin(); event != events->rend(); ++event) {
        if (event->type != "m.room.message") continue;
        const auto body = messageBody(event->content);
        if (!body) continue;
        out += fmt::format("[{}] {}: {}\n", localClockTime(event->originServerTs), event->sender,
                           *body);
    }
    return out;
}

std::string localClockTime(int64_t millis) {
    std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    if (millis % 1000 < 0) --seconds;
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return "00:00:00";
    return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace orvak::matrix
