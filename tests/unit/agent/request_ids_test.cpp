// A dispatch message is announced once per request id, also across a restart of the listener,
// and /held tells whether an id was announced; a dispatch that cannot be written to disk is
// refused and leaves nothing behind.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "agent/request_id_memory.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "wakeup_harness.h"

namespace orvak::agent {
namespace {

// The id goes between the quotes unescaped, so an id with a quote or backslash would change the
// JSON instead of arriving as written.
std::string dispatchWithId(const std::string& id) {
    return R"({"event":"dispatch","intent":"fix it","request_id":")" + id + R"("})";
}

// Counts line ends, so a line cut off before its newline is not counted.
long wakeupLines(const std::string& log) {
    return static_cast<long>(std::count(log.begin(), log.end(), '\n'));
}

TEST(ListenerRequestIds, AnnouncedOnceAcrossARestartAndReportedByHeld) {
    orvak::testing::TempDir dir;
    const std::string idFile = dir.file("wakeup.log.ids");
    {
        // The inner scope is the first run: its end destroys the listener and the memory it was
        // given, which leaves the id file to carry the ids into the second run.
        test::ServedListener first;
        auto memory = RequestIdMemory::open(idFile);
        ASSERT_TRUE(memory) << memory.error().message();
        first.listener().rememberIdsIn(std::move(*memory));
        first.post(dispatchWithId("aaa1"));
        // The repeat still answers 200, which post() checks; just the log line is left out.
        first.post(dispatchWithId("aaa1"));
        EXPECT_EQ(wakeupLines(first.log()), 1);
        EXPECT_EQ(first.send("POST", "/held", R"({"request_id":"aaa1"})").body,
                  "{\"held\":true}\n");
        // Asking about an id does not record it: bbb2 is still announced when it is posted below.
        EXPECT_EQ(first.send("POST", "/held", R"({"request_id":"bbb2"})").body,
                  "{\"held\":false}\n");
    }
    test::ServedListener second;
    auto memory = RequestIdMemory::open(idFile);
    ASSERT_TRUE(memory) << memory.error().message();
    second.listener().rememberIdsIn(std::move(*memory));
    second.post(dispatchWithId("aaa1"));
    // Each ServedListener has a log file of its own, so this one starts empty and the first run's
    // line is not in it.
    EXPECT_EQ(second.log(), "") << "an id announced before the restart is not announced again";
    second.post(dispatchWithId("bbb2"));
    EXPECT_EQ(wakeupLines(second.log()), 1);
    EXPECT_EQ(second.send("POST", "/held", R"({"request_id":"aaa1"})").body, "{\"held\":true}\n");

    struct Refused {
        std::string path;
        std::string body;
    };
    // A space in the id and a line break (the JSON escape \n decodes to one) are refused. On /held
    // a missing id is refused as well, with the same answer.
    for (const Refused& c :
         {Refused{"/wakeup", dispatchWithId("a b")}, Refused{"/held", R"({"request_id":"x\ny"})"},
          Refused{"/held", "{}"}}) {
        SCOPED_TRACE(c.path + " " + c.body);
        const auto answer = second.send("POST", c.path, c.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, "invalid request_id\n");
    }
    // The count is still the one line of bbb2, so the refused dispatch wrote nothing.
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
        // With room for 3 ids, 8 are remembered: id6, id7 and id8 stay, and id5 is the newest one
        // to go.
        for (int i = 1; i <= 8; ++i) {
            ASSERT_TRUE(memory->remember("id" + std::to_string(i)));
        }
        EXPECT_EQ(memory->size(), 3u);
    }
    const std::string text = dir.readFile("ids");
    // The file may hold more lines than there are ids in memory, up to twice the cap of 3; opening
    // it again still yields the newest 3.
    EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 6);
    auto reopened = RequestIdMemory::open(idFile, 3);
    ASSERT_TRUE(reopened) << reopened.error().message();
    EXPECT_FALSE(reopened->contains("id5"));
    EXPECT_TRUE(reopened->contains("id6"));
    EXPECT_TRUE(reopened->contains("id8"));

    ASSERT_EQ(::symlink(idFile.c_str(), dir.file("link").c_str()), 0);
    // The link's target is still mode 0600 at this point, so the refusal comes from the link and
    // not from the permissions changed next.
    EXPECT_FALSE(RequestIdMemory::open(dir.file("link")));
    // 0620 adds write permission for the group, which is enough for open() to refuse a file it
    // accepted before.
    ASSERT_EQ(::chmod(idFile.c_str(), 0620), 0);
    const auto shared = RequestIdMemory::open(idFile);
    ASSERT_FALSE(shared);
    EXPECT_NE(shared.error().message().find("writable by group or others"), std::string::npos);
}

TEST(ListenerRequestIds, ADispatchOnAFullDeviceIsRefusedAndNotRemembered) {
    // /dev/full opens normally and fails writes with ENOSPC, so the log write fails while the id
    // file in the temporary directory still has room.
    if (::access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no writable /dev/full";
    }
    orvak::testing::TempDir dir;
    test::ServedListener served({}, {}, "/dev/full");
    auto memory = RequestIdMemory::open(dir.file("ids"));
    ASSERT_TRUE(memory) << memory.error().message();
    served.listener().rememberIdsIn(std::move(*memory));

    const auto answer = served.send("POST", "/wakeup", dispatchWithId("full1"));
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, "cannot write WAKEUP line\n");
    // A 503 must leave the id unknown, or a later delivery would be dropped as a repeat and never
    // announced.
    EXPECT_EQ(served.send("POST", "/held", R"({"request_id":"full1"})").body, "{\"held\":false}\n");
    EXPECT_EQ(served.pending(), "[]\n");
    EXPECT_EQ(dir.readFile("ids"), "");
}

// A file that fills up part-way through a write: the log or the id file, each under a file size
// limit a few bytes above its size. The refused dispatch leaves both files as they were, and the
// same id is announced once there is room again.
TEST(ListenerRequestIds, ADispatchThatDoesNotFitLeavesNoTraceAndIsWrittenOnALaterDelivery) {
    struct Case {
        std::string name;
        bool idFileFills;  // else the log fills
        std::string answer;
    };
    for (const Case& c : {Case{"log", false, "cannot write WAKEUP line\n"},
                          Case{"id file", true, "cannot remember request id\n"}}) {
        SCOPED_TRACE(c.name);
        orvak::testing::TempDir dir;
        // The file that is to fill is the larger one, so that the other still has room.
        std::string earlierIds;
        // Twenty lines of 101 bytes make the id file 2020 bytes, well above the single log line.
        // In the log case the loop body never runs and the file starts empty.
        for (int i = 0; c.idFileFills && i < 20; ++i) {
            earlierIds += std::string(100, 'a' + i) + "\n";
        }
        dir.writeFile("ids", earlierIds, 0600);
        test::ServedListener served;
        auto memory = RequestIdMemory::open(dir.file("ids"));
        ASSERT_TRUE(memory) << memory.error().message();
        served.listener().rememberIdsIn(std::move(*memory));
        served.post(dispatchWithId("first1"));
        // Takes the first dispatch off the list, so that the checks below see second2 alone or
        // nothing.
        served.pending();
        const std::string logBefore = served.log();
        const std::string idsBefore = dir.readFile("ids");
        // Stops here if the wrong file is the larger one, since the limit below would then hit the
        // other write.
        ASSERT_EQ(idsBefore.size() > logBefore.size(), c.idFileFills);
        {
            // Five bytes of room hold neither a WAKEUP line nor the seven characters of second2.
            // In the log case the log is 68 bytes, so the limit is 73, and the line for second2
            // would need 69 more.
            orvak::testing::FileSizeLimit limit(std::max(logBefore.size(), idsBefore.size()) + 5);
            const auto answer = served.send("POST", "/wakeup", dispatchWithId("second2"));
            EXPECT_EQ(answer.status, 503);
            EXPECT_EQ(answer.body, c.answer);
            EXPECT_EQ(served.send("POST", "/held", R"({"request_id":"second2"})").body,
                      "{\"held\":false}\n");
            EXPECT_EQ(served.pending(), "[]\n");
        }
        EXPECT_EQ(served.log(), logBefore) << "no partial line";
        // Both files are compared in both cases, because a failure in one must leave nothing of
        // the dispatch in the other.
        EXPECT_EQ(dir.readFile("ids"), idsBefore);

        // The limit ended with the block above. The same id now gets through, which shows that the
        // refusal did not record it.
        served.post(dispatchWithId("second2"));
        EXPECT_EQ(served.log(), logBefore + "WAKEUP " + dispatchWithId("second2") + "\n");
        EXPECT_EQ(served.send("POST", "/held", R"({"request_id":"second2"})").body,
                  "{\"held\":true}\n");
        EXPECT_EQ(served.pending(), "[" + dispatchWithId("second2") + "]\n");
    }
}

}  // namespace
}  // namespace orvak::agent
