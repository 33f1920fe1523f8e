/*
 * Builds the outgoing JSON by inserting one member after another, so the order of these statements
 * is the order in the text.
 */
#include "relay/wakeup_event.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace orvak::relay {

std::string writeWakeupEvent(const WakeupEvent& event) {
    // ordered_json keeps insertion order; the library's default json type would sort the members
    // by name.
    nlohmann::ordered_json doc;
    doc["event"] = event.Event;
    doc["repo"] = event.Repo;
    if (event.Issue != 0) doc["issue"] = event.Issue;
    if (!event.Title.empty()) doc["title"] = event.Title;
    if (!event.User.empty()) doc["user"] = event.User;
    if (!event.Comment.empty()) doc["comment"] = event.Comment;
    if (!event.Branch.empty()) doc["branch"] = event.Branch;
    if (!event.Status.empty()) doc["status"] = event.Status;
    if (!event.MatrixRoomID.empty()) doc["matrix_room_id"] = event.MatrixRoomID;
    if (event.MatrixSource) doc["matrix_source"] = true;
    return json::write(doc);
}

}  // namespace orvak::relay
