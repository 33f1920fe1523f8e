/*
 * Sends a text message to a Matrix room and renders the room's latest messages as lines of text.
 * Both requests use a client from homeserverClient, address the room with roomPath and pass the
 * result through answerBody. A send then reads the event id from the answer, while a fetched page
 * goes to renderRoomMessages, which uses parseChunk and messageBody. A page with the wrong
 * structure fails as a whole, but an event that is no readable message is merely skipped.
 */
#include "matrix/messages.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "net/rest_client.h"

namespace orvak::matrix {
namespace {

using Json = nlohmann::json;

constexpr std::chrono::seconds kClientTimeout{15};

// One event of a /messages chunk, as far as it is read.
struct ChunkEvent {
    std::string sender;
    std::string type;
    // Milliseconds since the Unix epoch, the unit localClockTime takes; 0 when the event carries
    // none.
    int64_t originServerTs = 0;
    /// Nothing when the event has no `content` at all (which does not decode as a message).
    std::optional<Json> content;
};

// The client of `homeserver` with the account's token; a refusal reads "Matrix returned HTTP {}:
// {}".
net::RestClient homeserverClient(const std::string& homeserver, const std::string& token) {
    net::RestOptions options;
    options.limit = kClientTimeout;
    options.refusal = net::serviceRefusal("Matrix");
    return net::RestClient(homeserver, net::RestAuth::bearer(token), std::move(options));
}

// The path of a room's endpoint: _matrix/client/v3/rooms/{room} and `rest`.
std::vector<std::string> roomPath(std::string_view room, std::vector<std::string> rest) {
    // The room stays one element of the list, whatever characters it holds, and joining the parts
    // is left to net::RestClient. `rest` is taken by value so that its strings can be moved.
    std::vector<std::string> path{"_matrix", "client", "v3", "rooms", std::string(room)};
    path.insert(path.end(), std::make_move_iterator(rest.begin()),
                std::make_move_iterator(rest.end()));
    return path;
}

// The answer's body of a 2xx answer; else the client's refusal.
Result<std::string> answerBody(Result<net::RestAnswer> answer) {
    if (!answer) return fail(answer.error());
    return std::move(answer->body);
}

Result<std::vector<ChunkEvent>> parseChunk(std::string_view answer) {
    auto document = json::parse(answer);
    if (!document) return fail(document.error());
    std::vector<ChunkEvent> events;
    // A null document and a missing or null chunk all mean a page without events, not an error.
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
        // A null element still adds an event with empty fields. renderRoomMessages drops it later,
        // because its type is not "m.room.message".
        if (!item.is_null()) {
            if (!item.is_object()) return fail(json::typeError(item, "chunk", "matrixEvent"));
            if (auto r = json::readField(item, "sender", event.sender); !r) return fail(r.error());
            if (auto r = json::readField(item, "type", event.type); !r) return fail(r.error());
            if (auto r = json::readField(item, "origin_server_ts", event.originServerTs); !r) {
                return fail(r.error());
            }
            // Content is stored without checking its kind, so that an odd one costs only its own
            // event and not the whole page. An explicit null is stored as a JSON null, which
            // messageBody treats differently from missing content.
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
    // Content without a `body` leaves the string empty and still counts as a message; only a
    // failed read makes the caller skip the event.
    if (!json::readField(*content, "body", body)) return std::nullopt;
    return body;
}

}  // namespace

std::string matrixRoomUrl(std::string_view homeserver, std::string_view room) {
    while (!homeserver.empty() && homeserver.back() == '/') homeserver.remove_suffix(1);
    net::RestCall call;
    // Uses the same roomPath as the requests, so the two stay in step when the endpoint prefix
    // changes.
    call.path = roomPath(room, {});
    return std::string(homeserver) + net::RestClient::pathOf(call);
}

Result<std::string> matrixSendMessage(const std::string& homeserver, const std::string& token,
                                      const std::string& room, const std::string& body) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The homeserver uses the transaction id to recognise a repeated PUT of the same message.
    // Taking it from the clock gives each send its own id, so two calls with equal text count as
    // two messages.
    const auto txnId = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const Json message{{"body", body}, {"msgtype", "m.text"}};
    auto answer =
        answerBody(homeserverClient(homeserver, token)
                       .call({"PUT",
                              roomPath(room, {"send", "m.room.message", std::to_string(txnId)}),
                              {},
                              json::write(message)}));
    if (!answer) return fail(answer.error());

    // The server has already answered with success here, so an error from this point on does not
    // mean that the message was not sent.
    auto document = net::decodeAnswer(*answer);
    if (!document) return fail(net::undecodable(document.error()));
    std::string eventId;
    if (document->is_object()) {
        if (auto r = json::readField(*document, "event_id", eventId); !r) {
            return fail(net::undecodable(r.error()));
        }
    } else if (!document->is_null()) {
        // Any other kind, such as an array or a string, is an error, whereas null, like an object
        // without `event_id`, returns an empty id as a success.
        return fail(Error(fmt::format("parsing response: json: cannot unmarshal {} into Go value "
                                      "of type matrixSendResponse",
                                      json::kindName(*document)),
                          ErrorKind::Undecodable));
    }
    return eventId;
}

Result<std::string> matrixGetMessages(const std::string& homeserver, const std::string& token,
                                      const std::string& room, int64_t limit) {
    // Direction "b" asks for events from the newest backwards. The limit counts events of every
    // type, so fewer lines than `limit` can come out.
    auto answer = answerBody(homeserverClient(homeserver, token)
                                 .call({"GET",
                                        roomPath(room, {"messages"}),
                                        {{"dir", "b"}, {"limit", std::to_string(limit)}}}));
    if (!answer) return fail(answer.error());
    return renderRoomMessages(*answer);
}

Result<std::string> renderRoomMessages(std::string_view answer) {
    auto events = parseChunk(answer);
    if (!events) return fail(net::undecodable(events.error()));
    std::string out;
    // The page arrives newest first, so walking it from the end puts the oldest message on the
    // first line.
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
    // Integer division rounds towards zero, so times before the epoch need one second less. For
    // -1500 the quotient is -1 and the remainder -500, and the step down gives -2, the second in
    // which that moment lies.
    if (millis % 1000 < 0) --seconds;
    std::tm local{};
    // The result follows the time zone of the process. localtime_r returns null when the year does
    // not fit into std::tm, which a wild timestamp from the server can cause; the fixed text then
    // keeps the message in the output.
    if (localtime_r(&seconds, &local) == nullptr) return "00:00:00";
    return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace orvak::matrix
