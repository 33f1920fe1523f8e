// A dispatch message is announced once per request id, also across a restart of the listener,
// and /held tells whether an id was announced.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "agent/request_id_memory.h"
#include "support/temp_dir.h"
#include "wakeup_harness.h"

namespace orvak::agent {
namespace {

std::string dispatchWithId(const std::string& id) {
    return R"({"event":"dispatch","intent":"fix it","request_id":")" + id + R"("})";
}

long wakeupLines(const std::string& log) {
    return static_cast<long>(std::count(log.begin(), log.end(), '\n'));
}

TEST(ListenerRequestIds, AnnouncedOnceAcrossARestartAndReportedByHeld) {
    orvak::testing::TempDir dir;
    const std::string idFile = dir.file("wakeup.log.ids");
    {
        test::ServedListener first;
        auto memory = RequestIdMemory::open(idFile);
        ASSERT_TRUE(memory) << memory.error().message();
        first.listener().rememberIdsIn(std::move(*memory));
        first.post(dispatchWithId("aaa1"));
        first.post(dispatchWithId("aaa1"));
        EXPECT_EQ(wakeupLines(first.log()), 1);
        EXPECT_EQ(first.send("POST", "/held", R"({"request_id":"aaa1"})").body,
                  "{\"held\":true}\n");
        EXPECT_EQ(first.send("POST", "/held", R"({"request_id":"bbb2"})").body,
                  "{\"held\":false}\n");
    }
    test::ServedListener second;
    auto memory = RequestIdMemory::open(idFile);
    ASSERT_TRUE(memory) << memory.error().message();
    second.listener().rememberIdsIn(std::move(*memory));
    second.post(dispatchWithId("aaa1"));
    EXPECT_EQ(second.log(), "") << "an id announced before the restart is not announced again";
    second.post(dispatchWithId("bbb2"));
    EXPECT_EQ(wakeupLines(second.log()), 1);
    EXPECT_EQ(second.send("POST", "/held", R"({"request_id":"aaa1"})").body, "{\"held\":true}\n");

    struct Refused {
        std::string path;
        std::string body;
    };
    for (const Refused& c :
         {Refused{"/wakeup", dispatchWithId("a b")}, Refused{"/held", R"({"request_id":"x\ny"})"},
          Refused{"/held", "{}"}}) {
        SCOPED_TRACE(c.path + " " + c.body);
        const auto answer = second.send("POST", c.path, c.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, "invalid request_id\n");
    }
    EXPECT_EQ(wakeupLines(second.log()), 1);
    struct stat info {};
    ASSERT_EQ(::stat(idFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ListenerRequestIds, FileIsBoundedAndNeverFollowsALinkOrTrustsOthers) {
    orvak::testing::TempDir dir;
    const std::string idFile = dir.file("ids");
    {
        auto memory = RequestIdMemory::open(idFile, 3);
        ASSERT_TRUE(memory) << memory.error().message();
        for (int i = 1; i <= 8; ++i) {
            ASSERT_TRUE(memory->remember("id" + std::to_string(i)));
        }
        EXPECT_EQ(memory->size(), 3u);
    }
    const std::string text = dir.readFile("ids");
    EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 6);
    auto reopened = RequestIdMemory::open(idFile, 3);
    ASSERT_TRUE(reopened) << reopened.error().message();
    EXPECT_FALSE(reopened->contains("id5"));
    EXPECT_TRUE(reopened->contains("id6"));
    EXPECT_TRUE(reopened->contains("id8"));

    ASSERT_EQ(::symlink(idFile.c_str(), dir.file("link").c_str()), 0);
    EXPECT_FALSE(RequestIdMemory::open(dir.file("link")));
    ASSERT_EQ(::chmod(idFile.c_str(), 0620), 0);
    const auto shared = RequestIdMemory::open(idFile);
    ASSERT_FALSE(shared);
    EXPECT_NE(shared.error().message().find("writable by group or others"), std::string::npos);
}

}  // namespace
}  // namespace orvak::agent
