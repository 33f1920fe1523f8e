/*
 * Checks the parsers that turn a homeserver's JSON into sync records, message content and a user
 * id, with no server involved. Missing, null and unknown parts are tolerated and read as empty,
 * and letter case in keys is ignored, but a wrong type in a part that is used fails the parse.
 * Invite state is more lenient: entries that do not fit are passed over.
 */
#include "matrix/sync_records.h"

#include <string>

#include <gtest/gtest.h>

namespace orvak::matrix {
namespace {

TEST(SyncRecordsTest, ReadsTheUsedPartsIgnoringUnknownKeysAndLetterCase) {
    // The odd capitals are deliberate: Next_Batch, JOIN, Type and SENDER have to match their
    // lower-case names, as they would in Go's JSON decoder.
    auto response = parseSyncResponse(R"({
        "Next_Batch": "s42", "account_data": {"events": []},
        "rooms": {
          "JOIN": {
            "!a:x": {"timeline": {"events": [
                {"type": "m.room.message", "sender": "@u:x", "content": {"msgtype": "m.text", "body": "1"}},
                {"Type": "m.reaction", "SENDER": "@v:x", "content": "not an object"},
                null
            ], "limited": true}, "state": {"events": []}},
            "!b:x": null,
            "!c:x": {"timeline": null}
          },
          "invite": {"!i:x": {"invite_state": {}}, "!j:x": null,
                     "!k:x": {"invite_state": {"events": [
                         {"type": "m.room.member", "state_key": "@me:x", "sender": "@boss:x",
                          "content": {"membership": "invite"}},
                         {"type": "m.room.member", "state_key": "@other:x", "sender": "@o:x",
                          "content": {"membership": "join"}},
                         {"type": "m.room.member", "state_key": 5, "sender": "@o:x"},
                         "junk"]}}},
          "leave": {"!l:x": {}}
        }
    })");
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->nextBatch, "s42");
    ASSERT_EQ(response->joined.size(), 3u);
    EXPECT_EQ(response->joined[0].roomId, "!a:x");
    // The null entry still counts, as an event with empty members, so there are three events and
    // not two.
    ASSERT_EQ(response->joined[0].events.size(), 3u);
    EXPECT_EQ(response->joined[0].events[0].type, "m.room.message");
    EXPECT_EQ(response->joined[0].events[1].type, "m.reaction");
    EXPECT_EQ(response->joined[0].events[1].sender, "@v:x");
    // Content is kept as JSON of whatever kind, so a string here does not fail the sync. It is
    // judged only when parseMessageContent is given it.
    EXPECT_EQ(response->joined[0].events[1].content, "not an object");
    EXPECT_EQ(response->joined[0].events[2].type, "");
    // A null room or a null timeline still lists the room, just without events.
    EXPECT_TRUE(response->joined[1].events.empty());
    EXPECT_TRUE(response->joined[2].events.empty());
    // Of the four entries for !k:x only the invite of @me:x by @boss:x is kept. The join, the
    // numeric state_key and the plain string are skipped without failing the answer. Rooms without
    // invite events are still listed.
    EXPECT_EQ(
        response->invited,
        (std::vector<MatrixInvite>{{"!i:x", {}}, {"!j:x", {}}, {"!k:x", {{"@me:x", "@boss:x"}}}}));
}

TEST(SyncRecordsTest, EmptyAndNullPartsReadAsNothing) {
    for (const char* body : {"{}", "null", R"({"next_batch": null, "rooms": null})",
                             R"({"rooms": {"join": null, "invite": null}})"}) {
        SCOPED_TRACE(body);
        auto response = parseSyncResponse(body);
        ASSERT_TRUE(response) << response.error().message();
        // A missing token is not reported as an error, so callers have to expect an empty
        // nextBatch.
        EXPECT_EQ(response->nextBatch, "");
        EXPECT_TRUE(response->joined.empty());
        EXPECT_TRUE(response->invited.empty());
    }
}

TEST(SyncRecordsTest, WrongTypesFailTheWholeAnswer) {
    // Each body has one fault, from the whole answer down to the sender of a single event. A
    // string in place of an event fails, although a null one is accepted. The last body is
    // complete JSON followed by extra text, and its valid next_batch does not save it.
    for (const char* body : {
             "",
             "[]",
             "not json",
             R"({"next_batch": 5})",
             R"({"rooms": []})",
             R"({"rooms": {"join": "x"}})",
             R"({"rooms": {"invite": 1}})",
             R"({"rooms": {"join": {"!a:x": []}}})",
             R"({"rooms": {"join": {"!a:x": {"timeline": {"events": {}}}}}})",
             R"({"rooms": {"join": {"!a:x": {"timeline": {"events": ["x"]}}}}})",
             R"({"rooms": {"join": {"!a:x": {"timeline": {"events": [{"sender": true}]}}}}})",
             R"({"next_batch": "s1"} trailing)",
         }) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(parseSyncResponse(body));
    }
}

TEST(SyncRecordsTest, MessageContent) {
    struct Case {
        const char* content;
        bool ok;
        std::string msgtype;
        std::string body;
    };
    // null and {} succeed with empty strings, while a string or an array fails. A body of the
    // wrong type fails the whole content, even though its msgtype is fine.
    const Case cases[] = {
        {R"({"msgtype": "m.text", "body": "hello", "format": "x"})", true, "m.text", "hello"},
        {R"({"MsgType": "m.notice", "BODY": "note"})", true, "m.notice", "note"},
        {"null", true, "", ""},
        {"{}", true, "", ""},
        {R"("text")", false, "", ""},
        {"[1]", false, "", ""},
        {R"({"msgtype": "m.text", "body": 7})", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        auto content = parseMessageContent(nlohmann::json::parse(c.content));
        // Has to stop the test on a mismatch, because content is dereferenced below whenever the
        // row expects success.
        ASSERT_EQ(static_cast<bool>(content), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(content->msgtype, c.msgtype);
        EXPECT_EQ(content->body, c.body);
    }
}

TEST(SyncRecordsTest, WhoamiUserId) {
    auto userId = parseWhoamiUserId(R"({"user_id": "@me:x", "device_id": "D", "is_guest": false})");
    ASSERT_TRUE(userId) << userId.error().message();
    EXPECT_EQ(*userId, "@me:x");

    auto broken = parseWhoamiUserId("{");
    ASSERT_FALSE(broken);
    // Input that breaks off is reported as such, and the text comes back without a prefix.
    EXPECT_EQ(broken.error().message(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace orvak::matrix
