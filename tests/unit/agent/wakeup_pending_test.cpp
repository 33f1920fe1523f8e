// The pending list's bound and the encoding of a GET /pending answer.

#include "agent/wakeup_pending.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvak::agent {
namespace {

TEST(WakeupPendingList, KeepsArrivalOrderAndDrainsEverything) {
    PendingList list(3);
    EXPECT_EQ(list.append("a"), PendingList::Append::Stored);
    EXPECT_EQ(list.append("b"), PendingList::Append::Stored);
    EXPECT_EQ(list.append("c"), PendingList::Append::Stored);
    EXPECT_EQ(list.append("d"), PendingList::Append::DroppedOldest);
    EXPECT_EQ(list.append("e"), PendingList::Append::DroppedAgain);
    EXPECT_EQ(list.drain(), (std::vector<std::string>{"c", "d", "e"}));
    EXPECT_EQ(list.size(), 0u);
    EXPECT_TRUE(list.drain().empty());
    for (const char* body : {"1", "2", "3"}) {
        list.append(body);
    }
    EXPECT_EQ(list.append("4"), PendingList::Append::DroppedOldest)
        << "a drain starts a new episode";
}

TEST(WakeupPendingList, HoldsTenThousandByDefault) {
    PendingList list;
    for (std::size_t i = 0; i < kMaxPendingNotifications; ++i) {
        ASSERT_EQ(list.append(std::to_string(i)), PendingList::Append::Stored);
    }
    EXPECT_EQ(list.append("last"), PendingList::Append::DroppedOldest);
    const auto drained = list.drain();
    ASSERT_EQ(drained.size(), kMaxPendingNotifications);
    EXPECT_EQ(drained.front(), "1");
    EXPECT_EQ(drained.back(), "last");
}

TEST(WakeupPendingList, BoundsTheBytesHeldToo) {
    EXPECT_EQ(kMaxPendingBytes, std::size_t{64} << 20);
    PendingList list(100, 10);
    EXPECT_EQ(list.append("aaaa"), PendingList::Append::Stored);
    EXPECT_EQ(list.append("bbbb"), PendingList::Append::Stored);
    EXPECT_EQ(list.append("cccc"), PendingList::Append::DroppedOldestBytes);
    EXPECT_EQ(list.bytes(), 8u);
    EXPECT_EQ(list.append("dddddddd"), PendingList::Append::DroppedAgain);
    EXPECT_EQ(list.drain(), (std::vector<std::string>{"dddddddd"}));
    EXPECT_EQ(list.bytes(), 0u);
    EXPECT_EQ(list.append(std::string(12, 'x')), PendingList::Append::Stored)
        << "a body longer than the bound is kept alone";
}

TEST(WakeupPendingList, RestoredEntriesGoBackBeforeLaterOnes) {
    PendingList list(3);
    list.append("a");
    list.append("b");
    auto taken = list.drain();
    list.append("c");
    list.append("d");
    list.restore(std::move(taken));
    EXPECT_EQ(list.drain(), (std::vector<std::string>{"b", "c", "d"}))
        << "the bound still applies, dropping the oldest";
}

struct EncodeCase {
    std::vector<std::string> entries;
    std::string body;
};

TEST(WakeupPendingEncoding, CompactsJsonAndQuotesTheRest) {
    const std::vector<EncodeCase> cases = {
        {{}, "[]\n"},
        {{"{\n  \"b\": 1,\n  \"a\": [ 1.50 , 2e3, -0 ]\r\n}\n"},
         "[{\"b\":1,\"a\":[1.50,2e3,-0]}]\n"},
        {{R"({"s":"a <b> & c","t":"keep \" \\ \n \u00e9 \u003c"})"},
         R"([{"s":"a \u003cb\u003e \u0026 c","t":"keep \" \\ \n \u00e9 \u003c"}])"
         "\n"},
        {{"{\"s\":\"  spaced   text \"}"}, "[{\"s\":\"  spaced   text \"}]\n"},
        {{"\"line\xe2\x80\xa8sep\xe2\x80\xa9\"", "\"bad \xff byte \xc3\xa9\""},
         "[\"line\\u2028sep\\u2029\",\"bad \\ufffd byte \xc3\xa9\"]\n"},
        {{"12345678901234567890", "true", "null"}, "[12345678901234567890,true,null]\n"},
        {{"not json", "", "{\"a\":1} trailing", "<tag>\n"},
         "[\"not json\",\"\",\"{\\\"a\\\":1} trailing\",\"\\u003ctag\\u003e\\n\"]\n"},
        {{"{\"dup\":1,\"dup\":2}"}, "[{\"dup\":1,\"dup\":2}]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(encodePending(c.entries), c.body);
    }
}

}  // namespace
}  // namespace orvak::agent
