#pragma once
// The homeserver answers the sync loop reads, decoded leniently: unknown keys are ignored, key
// names match without regard to letter case, a value of the wrong type fails the whole document.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace orvak::matrix {

/// One timeline event of a joined room; `content` stays raw until a message needs it.
struct MatrixRoomEvent {
    std::string type;
    std::string sender;
    nlohmann::json content;
};

/// A joined room of a sync answer with its new timeline events in the order received.
struct MatrixJoinedRoom {
    std::string roomId;
    std::vector<MatrixRoomEvent> events;
};

/// A room the account is invited to, with who sent the invitations its invite state shows.
struct MatrixInvite {
    std::string roomId;
    /// The sender of each invitation (m.room.member with membership "invite"), by invited user.
    std::map<std::string, std::string> inviterOf;

    friend bool operator==(const MatrixInvite&, const MatrixInvite&) = default;
};

/// The parts of a /sync answer the loop uses: the next batch token, the joined rooms with their
/// timelines and the rooms the account is invited to.
struct MatrixSyncResponse {
    std::string nextBatch;
    std::vector<MatrixJoinedRoom> joined;
    std::vector<MatrixInvite> invited;
};

/// The content of an m.room.message event.
struct MatrixMessageContent {
    std::string msgtype;
    std::string body;
};

/// Decodes a /sync answer body.
Result<MatrixSyncResponse> parseSyncResponse(std::string_view body);

/// Decodes an event's content as a message; fails when it is not a JSON object (null reads as
/// empty).
Result<MatrixMessageContent> parseMessageContent(const nlohmann::json& content);

/// Decodes the `user_id` of a whoami answer body.
Result<std::string> parseWhoamiUserId(std::string_view body);

}  // namespace orvak::matrix
