// The state file: its layout, save and load, and the re-check of busy slots on load.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "dispatcher/state_file.h"
#include "harness.h"
#include "support/other_user.h"

namespace orvak::dispatcher::test {
namespace {

// Checks how the dispatcher keeps its slots and queue in a JSON file: the exact bytes written,
// what a load restores, and how bad files, paths and permissions are handled. Most tests put
// something at the state path of a harness, call load or save themselves, then compare the slots,
// the queue, the log lines and the directory. A slot saved as busy stays busy only if its listener
// passes the health check during load, so the listener's setup must come before the load. The last
// tests call the encoder and decoder directly, without a dispatcher.
HarnessOptions unserved() {
    HarnessOptions options;
    options.serve = false;
    return options;
}

// A state file as the dispatcher writes it: a busy slot, a free one that opened a pull request,
// and two queued requests.
const std::string savedState = R"({
  "slots": {
    "orvak-slot-1": {
      "status": "busy",
      "assigned_issue": 144,
      "assigned_repo": "dorvel/orvak",
      "assigned_at": "2024-05-01T10:20:30.5+02:00"
    },
    "orvak-slot-2": {
      "status": "free",
      "assigned_at": "0001-01-01T00:00:00Z",
      "opened_pr": 150
    }
  },
  "queue": [
    {
      "evt": {
        "event": "issue_comment",
        "repo": "dorvel/orvak",
        "issue": 5,
        "title": "Docs \u003c3",
        "user": "dev1",
        "comment": "/claude write docs"
      },
      "intent": "write docs"
    },
    {
      "evt": {
        "event": "matrix_message",
        "repo": "",
        "title": "Matrix message from @a:x",
        "user": "@a:x",
        "comment": "tidy",
        "matrix_room_id": "!r:x",
        "matrix_source": true
      },
      "intent": "tidy"
    }
  ]
})";

TEST(State, LoadRestoresAndSaveWritesTheSameFile) {
    Harness h({kSlot1, kSlot2}, unserved());
    h.dir.writeFile("state.json", savedState);

    h.dispatcher->load();

    const auto slots = h.slots();
    EXPECT_TRUE(slots.at(kSlot1).busy());
    EXPECT_EQ(slots.at(kSlot1).AssignedIssue, 144);
    EXPECT_EQ(slots.at(kSlot1).AssignedRepo, "dorvel/orvak");
    // The half second and the +02:00 offset survive, so the time isn't converted to UTC or rounded
    // to seconds on the way through.
    EXPECT_EQ(formatRfc3339Nano(slots.at(kSlot1).AssignedAt), "2024-05-01T10:20:30.5+02:00");
    EXPECT_TRUE(slots.at(kSlot2).free());
    EXPECT_EQ(slots.at(kSlot2).OpenedPR, 150);
    ASSERT_EQ(h.queue().size(), 2u);
    EXPECT_EQ(h.queue()[0].Intent, "write docs");
    EXPECT_EQ(h.queue()[1].Evt.MatrixRoomID, "!r:x");
    // The full log is compared: one line for the busy slot and one for the queue. The free slot is
    // restored without a line, although its pull request number is taken over.
    EXPECT_EQ(h.logs(),
              (std::vector<std::string>{
                  "dispatcher: load: restored slot orvak-slot-1 busy (issue=144 repo=dorvel/orvak)",
                  "dispatcher: load: restored 2 queued items"}));

    // With the file gone, the text read back below can come only from the save, not from the file
    // the test wrote itself.
    std::filesystem::remove(h.statePath());
    h.dispatcher->save();
    EXPECT_EQ(h.dir.readFile("state.json"), savedState);
}

// Members such as the issue, repository and pull request number are left out when they are zero or
// empty, but assigned_at is written even for a zero time, and an empty queue is written as null
// rather than [].
TEST(State, FreshDispatcherSavesFreeSlotsAndNullQueue) {
    Harness h({kSlot1, kSlot2}, unserved());
    h.dispatcher->save();
    EXPECT_EQ(h.dir.readFile("state.json"), R"({
  "slots": {
    "orvak-slot-1": {
      "status": "free",
      "assigned_at": "0001-01-01T00:00:00Z"
    },
    "orvak-slot-2": {
      "status": "free",
      "assigned_at": "0001-01-01T00:00:00Z"
    }
  },
  "queue": null
})");
    struct stat info {};
    ASSERT_EQ(::stat(h.statePath().c_str(), &info), 0);
    // The umask can be read only by setting it, so it is set to 0 and put back at once. It belongs
    // to the whole process: a file created by another thread between the two calls would get no
    // mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The expected mode is 0600 less whatever the umask removes; with the common 022 that is still
    // 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600 & ~mask);
}

TEST(State, BusySlotIsRestoredOnlyWhenItsListenerProvesItsIdentity) {
    struct Case {
        std::string name;
        std::function<void(testing::FakeSlotListener&)> setup;
        std::string failure;  // "" = restored busy
    };
    // The middle ground matters here: a listener that answers 200 without a name keeps the slot
    // busy, just as it passes the identity check, while no answer, a wrong status or another
    // slot's name frees it.
    const std::vector<Case> cases = {
        {"answers with its name", [](testing::FakeSlotListener&) {}, ""},
        {"answers without a name", [](testing::FakeSlotListener& l) { l.setHealthBody(""); }, ""},
        {"down", [](testing::FakeSlotListener& l) { l.goDown(); }, "healthz unreachable: Get \""},
        {"503", [](testing::FakeSlotListener& l) { l.setHealthStatus(503); },
         "healthz returned 503"},
        {"another slot", [](testing::FakeSlotListener& l) { l.reportName(kSlot2); },
         "identity mismatch: expected \"orvak-slot-1\", got \"orvak-slot-2\""},
    };
    // The busy slot also carries a pull request number, to show that the two are handled
    // separately.
    const std::string state = R"({"slots":{"orvak-slot-1":{"status":"busy","assigned_issue":144,
        "assigned_repo":"dorvel/orvak","assigned_at":"2024-05-01T10:20:30Z","opened_pr":150}},"queue":null})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h({kSlot1}, unserved());
        c.setup(h.listener(kSlot1));
        h.dir.writeFile("state.json", state);

        h.dispatcher->load();

        const SlotState slot = h.slots().at(kSlot1);
        // The pull request number is kept whether or not the slot stays busy; only the assignment
        // depends on the health check.
        EXPECT_EQ(slot.OpenedPR, 150);
        if (c.failure.empty()) {
            EXPECT_TRUE(slot.busy());
            EXPECT_EQ(slot.AssignedIssue, 144);
            EXPECT_EQ(formatRfc3339(slot.AssignedAt), "2024-05-01T10:20:30Z");
        } else {
            // A failed check clears the whole assignment, issue and time included, so the slot
            // can't look free while still holding issue 144.
            EXPECT_TRUE(slot.free());
            EXPECT_EQ(slot.AssignedIssue, 0);
            EXPECT_TRUE(slot.AssignedAt.isZero());
            ASSERT_EQ(h.logs().size(), 1u);
            const std::string line = h.logs()[0];
            // Only the start and the end of the line are compared, because the "down" case has the
            // listener's address and the client's own error text in between.
            EXPECT_EQ(
                line.rfind("dispatcher: load: slot orvak-slot-1 was busy (issue=144) but healthz "
                           "failed (" +
                               c.failure,
                           0),
                0u)
                << line;
            EXPECT_TRUE(line.ends_with(") — marking free")) << line;
        }
    }
}

TEST(State, LoadProblemsLeaveAnEmptyStart) {
    struct Case {
        std::string name;
        std::optional<std::string> content;  // nullopt = no file
        std::string log;                     // "" = no line; else the expected prefix
    };
    // A missing file is a normal first start and logs nothing, while each undecodable file logs
    // its error. The last two cases hold a valid opened_pr of 3 beside the bad value, to show that
    // a file which fails to decode is dropped as a whole.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, ""},
        {"not JSON", std::string("{\"slots\":"),
         "dispatcher: load: unmarshal failed: unexpected end of JSON input"},
        {"wrong type", std::string(R"({"slots":{"orvak-slot-1":{"opened_pr":"150"}}})"),
         "dispatcher: load: unmarshal failed: json: cannot unmarshal string"},
        {"bad time",
         std::string(
             R"({"slots":{"orvak-slot-1":{"status":"free","assigned_at":"yesterday","opened_pr":3}}})"),
         "dispatcher: load: unmarshal failed: "},
        {"bad queue", std::string(R"({"slots":{"orvak-slot-1":{"opened_pr":3}},"queue":{"a":1}})"),
         "dispatcher: load: unmarshal failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h({kSlot1}, unserved());
        if (c.content) h.dir.writeFile("state.json", *c.content);
        h.dispatcher->load();
        if (c.log.empty()) {
            EXPECT_TRUE(h.logs().empty());
        } else {
            // The decoding failure's log line, then the undecodable file is moved aside, never
            // overwritten.
            ASSERT_EQ(h.logs().size(), 2u);
            EXPECT_EQ(h.logs()[0].rfind(c.log, 0), 0u) << h.logs()[0];
            const std::string movedPrefix =
                "dispatcher: load: moved the unreadable state file aside to " + h.statePath() +
                ".corrupt-";
            ASSERT_EQ(h.logs()[1].rfind(movedPrefix, 0), 0u) << h.logs()[1];
            // Cuts the fixed wording off the log line, which leaves the path of the moved file;
            // its name is needed to read the content back.
            const std::string aside = h.logs()[1].substr(
                std::string("dispatcher: load: moved the unreadable state file aside to ").size());
            // The suffix must be a time stamp and nothing more, since regex_match tests the whole
            // text: eight digits, T, six digits and Z, as in 20240501T102030Z.
            EXPECT_TRUE(std::regex_match(h.logs()[1].substr(movedPrefix.size()),
                                         std::regex(R"(\d{8}T\d{6}Z)")))
                << h.logs()[1];
            EXPECT_FALSE(std::filesystem::exists(h.statePath()));
            EXPECT_EQ(h.dir.readFile(std::filesystem::path(aside).filename().string()), *c.content);
            // A save after the move must leave the kept copy as it was, so its content is compared
            // a second time.
            h.dispatcher->save();
            EXPECT_EQ(h.dir.readFile(std::filesystem::path(aside).filename().string()), *c.content);
        }
        EXPECT_TRUE(h.slots().at(kSlot1).free());
        // Zero here, where the file said 3, shows that nothing was applied before the decoding
        // failed.
        EXPECT_EQ(h.slots().at(kSlot1).OpenedPR, 0);
        EXPECT_TRUE(h.queue().empty());
    }
}

TEST(State, UnreadableFileIsReported) {
    Harness h({kSlot1}, unserved());
    // A directory at the state path makes the read fail even for root, whom file permissions
    // wouldn't stop. The single log line also shows that it isn't reported as moved aside.
    std::filesystem::create_directory(h.statePath());
    h.dispatcher->load();
    ASSERT_EQ(h.logs().size(), 1u);
    EXPECT_EQ(h.logs()[0].rfind("dispatcher: load: read failed: ", 0), 0u) << h.logs()[0];
}

TEST(State, OnlyABoundedRegularFileIsRead) {
    struct Case {
        std::string name;
        std::function<void(const std::string& path, std::size_t limit)> make;
        std::string error;  // after "dispatcher: load: read failed: read <path>: "
        // Decides the number of log lines as well as whether the state path still exists
        // afterwards: the oversized file is moved, the FIFO stays where it is.
        bool movedAside;
    };
    const std::vector<Case> cases = {
        {"FIFO",
         [](const std::string& path, std::size_t) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "not a regular file", false},
        {"oversized",
         [](const std::string& path, std::size_t limit) {
             std::ofstream(path).close();
             // One byte over the limit is the smallest size that must be refused. Resizing sets
             // the length without the test having to write that many bytes.
             std::filesystem::resize_file(path, limit + 1);
         },
         "file larger than {} bytes", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h({kSlot1}, unserved());
        const std::size_t limit = h.dispatcher->stateFileLimit();
        // A fatal assertion inside the lambda returns only from the lambda, so the test would go
        // on to the load even if the FIFO couldn't be made.
        c.make(h.statePath(), limit);
        // An ordinary open of a FIFO for reading waits until someone opens it for writing, and
        // nobody does here. The time limit shows that the load gets past it without waiting.
        const auto started = std::chrono::steady_clock::now();
        h.dispatcher->load();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        ASSERT_EQ(h.logs().size(), c.movedAside ? 2u : 1u);
        // The expected text is chosen at run time, so the format string needs fmt::runtime. The
        // FIFO text has no placeholder, and the limit passed with it is simply ignored.
        EXPECT_EQ(h.logs()[0], "dispatcher: load: read failed: read " + h.statePath() + ": " +
                                   fmt::format(fmt::runtime(c.error), limit));
        // A file too large to read is kept for a person to look at, never overwritten.
        EXPECT_EQ(
            h.logs().back().rfind("dispatcher: load: moved the unreadable state file aside to " +
                                      h.statePath() + ".corrupt-",
                                  0) == 0,
            c.movedAside);
        EXPECT_EQ(std::filesystem::exists(h.statePath()), !c.movedAside);
        EXPECT_TRUE(h.slots().at(kSlot1).free());
    }
}

TEST(State, StateFileOfAnotherUserOrWritableByOthersOrALinkIsRefusedAndLeftUntouched) {
    // The content is valid and holds pull request 150, so a refusal can be due only to the file's
    // type, mode or owner, and a 0 in the slot later shows that the content wasn't used.
    const std::string content =
        R"({"slots":{"orvak-slot-1":{"status":"free","assigned_at":"0001-01-01T00:00:00Z","opened_pr":150}},"queue":null})";
    struct Case {
        std::string name;
        std::function<void(Harness&)> make;
        std::string reason;
        bool needsRoot;
    };
    const std::vector<Case> cases = {
        {"symbolic link",
         [&](Harness& h) {
             // The link's target is itself a regular file with mode 0600, which leaves the link as
             // the only ground for refusal.
             h.dir.writeFile("real.json", content, 0600);
             std::filesystem::create_symlink(h.dir.file("real.json"), h.statePath());
         },
         " is a symbolic link", false},
        {"group-writable",
         [&](Harness& h) {
             h.dir.writeFile("state.json", content, 0600);
             // An explicit chmod sets the exact bits, whereas a mode given at creation is cut by
             // the umask: 0660 under 022 would become 0640 and no longer be group-writable.
             ASSERT_EQ(::chmod(h.statePath().c_str(), 0660), 0);
         },
         " is writable by group or others (mode 0660)", false},
        {"world-writable",
         [&](Harness& h) {
             h.dir.writeFile("state.json", content, 0600);
             ASSERT_EQ(::chmod(h.statePath().c_str(), 0606), 0);
         },
         " is writable by group or others (mode 0606)", false},
        {"another user's",
         [&](Harness& h) {
             h.dir.writeFile("state.json", content, 0600);
             // Giving a file to another user takes root, hence the needsRoot mark on this case.
             ASSERT_EQ(::chown(h.statePath().c_str(), 65534, 65534), 0);
         },
         fmt::format(" is owned by uid 65534, not by this user (uid {})", ::geteuid()), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves out just this case; GTEST_SKIP would return from the test and mark all of it as
        // skipped.
        if (c.needsRoot && ::geteuid() != 0) continue;
        Harness h({kSlot1}, unserved());
        c.make(h);
        struct stat before {};
        // lstat describes the link itself. With stat, the link case would compare its target and
        // miss a link that had been replaced.
        ASSERT_EQ(::lstat(h.statePath().c_str(), &before), 0);

        const auto prepared = h.dispatcher->prepareStateFile();
        ASSERT_FALSE(prepared);
        const std::string reason = h.statePath() + c.reason;
        EXPECT_EQ(prepared.error().message(), reason);
        // The load has to come before the save: it meets the same refusal and the dispatcher
        // remembers it, which is why the save fails with "was refused at load".
        h.dispatcher->load();
        EXPECT_FALSE(h.dispatcher->save());

        EXPECT_EQ(h.logs(),
                  (std::vector<std::string>{
                      "dispatcher: load: state file refused: " + reason + "; left untouched",
                      "dispatcher: save: refused: the state file " + h.statePath() +
                          " was refused at load and is left untouched"}));
        EXPECT_EQ(h.slots().at(kSlot1).OpenedPR, 0);
        struct stat after {};
        ASSERT_EQ(::lstat(h.statePath().c_str(), &after), 0);
        // The comparisons complement each other: a file replaced by a rename gets another inode,
        // and one rewritten in place keeps its inode but gets a new modification time.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_FALSE(std::filesystem::exists(h.statePath() + ".tmp"));
    }
}

TEST(State, PrepareCreatesAMissingDirectoryAndRefusesAReadOnlyOne) {
    testing::TempDir dir;
    auto commenter = std::make_shared<HttpCommenter>("http://127.0.0.1:1", "t",
                                                     std::make_shared<net::HttpClient>());
    // Neither "a" nor "a/b" exists yet, so preparing has to create more than one level.
    const std::string nested = dir.file("a/b/state.json");
    auto fresh = newDispatcher(kTestRepo, kSelfUrl, "", "", {{kSlot1, "http://127.0.0.1:1", ""}},
                               commenter, nested);
    ASSERT_TRUE(fresh->prepareStateFile());
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("a/b")));
    // The new directory must be open to its owner alone, exactly 0700, with no bits for group or
    // others.
    EXPECT_EQ(std::filesystem::status(dir.file("a/b")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    fresh->save();
    EXPECT_TRUE(std::filesystem::exists(nested));

    // Root may write despite the missing write bit, so the refusal can't be produced. The skip
    // stands after the first half so that root still runs that part.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
    std::filesystem::create_directory(dir.file("ro"));
    std::filesystem::permissions(
        dir.file("ro"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto readOnly = newDispatcher(kTestRepo, kSelfUrl, "", "", {{kSlot1, "http://127.0.0.1:1", ""}},
                                  commenter, dir.file("ro/state.json"));
    const auto refused = readOnly->prepareStateFile();
    // The permissions are put back before the assertions, because a failed one returns at once and
    // would leave a read-only directory for the temporary directory's clean-up.
    std::filesystem::permissions(dir.file("ro"), std::filesystem::perms::owner_all);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "access " + dir.file("ro") + ": permission denied");
}

TEST(State, PrepareRefusesADirectoryOrASpecialFileAtTheStateOrHandoffPath) {
    struct Case {
        std::string name;
        std::string suffix;  // added to the state file's path
        bool directory;      // else a named pipe
        std::string reason;
    };
    // The handoff file lives at the state path plus ".handoff" and is checked in the same step, so
    // a bad entry there is refused even when the state path itself is fine.
    const std::vector<Case> cases = {
        {"state file a directory", "", true, " is a directory"},
        {"state file a named pipe", "", false, " is not a regular file"},
        {"handoff file a directory", ".handoff", true, " is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h({kSlot1}, unserved());
        const std::string path = h.statePath() + c.suffix;
        // Both system calls return 0 on success, so one assertion covers whichever of them the
        // case picks.
        ASSERT_EQ(c.directory ? ::mkdir(path.c_str(), 0700) : ::mkfifo(path.c_str(), 0600), 0);
        const auto prepared = h.dispatcher->prepareStateFile();
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().message(), path + c.reason);
    }
}

TEST(State, UnknownSlotIsIgnored) {
    Harness h({kSlot1}, unserved());
    // The unknown slot is saved as busy and the known one as free, so the load has a reason to
    // contact a listener only if it takes the unknown entry seriously.
    h.dir.writeFile(
        "state.json",
        R"({"slots":{"orvak-slot-9":{"status":"busy","assigned_issue":1,"assigned_at":"0001-01-01T00:00:00Z"},
                        "orvak-slot-1":{"status":"free","assigned_at":"0001-01-01T00:00:00Z","opened_pr":150}}})");
    h.dispatcher->load();
    EXPECT_EQ(h.logs(), std::vector<std::string>{
                            "dispatcher: load: ignoring state for unknown slot \"orvak-slot-9\""});
    EXPECT_EQ(h.slots().size(), 1u);
    EXPECT_EQ(h.slots().at(kSlot1).OpenedPR, 150);
    // No health check was made: the unknown slot is dropped with a log line, and a slot saved as
    // free needs no proof.
    EXPECT_EQ(h.listener(kSlot1).healthChecks(), 0u);
}

TEST(State, EmptyPathDisablesPersistence) {
    HarnessOptions options = unserved();
    options.persist = false;
    Harness h({kSlot1}, options);
    h.dispatcher->load();
    h.dispatcher->save();
    EXPECT_TRUE(h.logs().empty());
    // Looking at the whole directory rather than one file name also rules out a temporary or
    // handoff file.
    EXPECT_TRUE(std::filesystem::is_empty(h.dir.path()));
}

TEST(State, WriteFailureIsLoggedAndChangesNothing) {
    testing::TempDir dir;
    LogCapture capture;
    // prepareStateFile isn't called here, so the missing directory is still missing when the save
    // tries to write.
    const std::string path = dir.file("missing/state.json");
    auto commenter = std::make_shared<HttpCommenter>("http://127.0.0.1:1", "t",
                                                     std::make_shared<net::HttpClient>());
    auto dispatcher = newDispatcher(kTestRepo, kSelfUrl, "", "",
                                    {{kSlot1, "http://127.0.0.1:1", ""}}, commenter, path);
    dispatcher->save();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The first 20 characters of the captured line stand before the message and are cut off; the
    // remainder must match in full, with the state path itself named in the error.
    EXPECT_EQ(lines[0].substr(20),
              "dispatcher: save: write failed: open " + path + ": no such file or directory");
    // A failed save is only logged; the slot in memory stays usable.
    EXPECT_TRUE(dispatcher->slotsSnapshot().at(kSlot1).free());
}

TEST(State, EntriesPlantedAtTheOldTemporaryNamesChangeNothing) {
    // The state file and the handoff file are written through temporary files of random names:
    // what another user plants at the fixed names earlier versions used, in a shared directory, is
    // neither followed nor removed, and no save fails because of it. Root ignores the sticky bit,
    // so the planted entries' being untouched is what shows that they were never used.
    struct Case {
        std::string name;
        std::string planted;
        bool link;
        bool otherUser;
    };
    const std::vector<Case> cases = {
        {"own link at .tmp", "state.json.tmp", true, false},
        {"another user's file at .tmp", "state.json.tmp", false, true},
        {"another user's link at .tmp", "state.json.tmp", true, true},
        {"another user's file at .handoff.tmp", "state.json.handoff.tmp", false, true},
        {"another user's link at .handoff.tmp", "state.json.handoff.tmp", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherUser && !testing::canActAsOtherUser()) continue;
        Harness h({kSlot1});
        // Mode 01777 is that of a shared temporary directory: everyone may create entries, but the
        // sticky bit lets only an entry's owner, the directory's owner or root remove or rename
        // it.
        ASSERT_EQ(::chmod(h.dir.path().c_str(), 01777), 0);
        const std::string planted = h.dir.file(c.planted);
        // The victim file isn't created. It is where the planted links point, so its appearance
        // would mean that something was written through a link.
        const std::string victim = h.dir.file("victim");
        const uid_t owner = c.otherUser ? testing::kNobody : ::geteuid();
        ASSERT_TRUE(c.link ? testing::plantLinkAs(owner, planted, victim)
                           : testing::plantFileAs(owner, planted, "planted", 0666));
        struct stat before {};
        ASSERT_EQ(::lstat(planted.c_str(), &before), 0);

        // One comment drives the whole path: the slot is assigned, its listener gets the wakeup
        // and the state is saved.
        h.comment(7, "/claude fix it");

        EXPECT_TRUE(h.slots().at(kSlot1).busy());
        EXPECT_EQ(h.listener(kSlot1).wakeups().size(), 1u);
        // Proves that a save really took place despite the planted entry; without it, the
        // unchanged entry would prove little.
        EXPECT_NE(h.dir.readFile("state.json").find("\"assigned_issue\": 7"), std::string::npos);
        for (const std::string& line : h.logs()) {
            EXPECT_EQ(line.find("failed"), std::string::npos) << line;
        }
        // Inode, owner and size together show that the planted entry was neither replaced nor
        // written to; lstat keeps this about a link itself.
        struct stat after {};
        ASSERT_EQ(::lstat(planted.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_size, before.st_size);
        // symlink_status doesn't follow links, so the question is whether anything at all exists
        // under the victim's name.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(victim)));
        for (const auto& entry : std::filesystem::directory_iterator(h.dir.path())) {
            // Temporary files have ".tmp-" in their names and must be gone after the save. The
            // planted names end in ".tmp" without the hyphen, so they don't match.
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
                << "left behind: " << entry.path();
        }
    }
}

TEST(State, EncodeAndDecodeAgree) {
    DispatcherState state;
    // Slot "a" has a value in each member set here, including a nested request and times with an
    // offset, one of them with a fraction, so a member lost in either direction breaks the
    // comparison.
    state.Slots["a"] =
        PersistedSlot{.Status = "busy",
                      .AssignedIssue = 3,
                      .AssignedRepo = "o/r",
                      .AssignedAt = fromUnix(1714550430, 123000000, 3600),
                      .OpenedPR = 9,
                      .LastSeen = fromUnix(1714550490, 0, 3600),
                      .Request = QueuedWork{.Evt = WakeupEvent{.Event = "issue_comment",
                                                               .Repo = "o/r",
                                                               .Issue = 3,
                                                               .Title = "t",
                                                               .User = "u",
                                                               .Comment = "/claude go",
                                                               .Branch = "",
                                                               .Status = "",
                                                               .MatrixRoomID = "",
                                                               .MatrixSource = false},
                                            .Intent = "go",
                                            .ID = "a1"}};
    // The counterpart to "a": nearly everything is zero or absent and only the status and the
    // last-seen time are set, so members left out of the file must come back as their defaults.
    state.Slots["b"] = PersistedSlot{.Status = "lost",
                                     .AssignedIssue = 0,
                                     .AssignedRepo = "",
                                     .AssignedAt = {},
                                     .OpenedPR = 0,
                                     .LastSeen = fromUnix(1714550000, 0, 0),
                                     .Request = std::nullopt};
    state.Queue.push_back(QueuedWork{.Evt = WakeupEvent{.Event = "issue_comment",
                                                        .Repo = "o/r",
                                                        .Issue = 4,
                                                        .Title = "",
                                                        .User = "",
                                                        .Comment = "",
                                                        .Branch = "",
                                                        .Status = "",
                                                        .MatrixRoomID = "",
                                                        .MatrixSource = false},
                                     .Intent = "",
                                     .ID = ""});
    auto decoded = decodeState(encodeState(state));
    ASSERT_TRUE(decoded) << decoded.error().message();
    // Compares the whole state at once, so a member is covered as long as the equality operator
    // includes it.
    EXPECT_EQ(*decoded, state);
    // The intent is written even when empty, unlike the empty texts inside the event, which are
    // left out.
    EXPECT_NE(encodeState(state).find("\"intent\": \"\""), std::string::npos);
}

TEST(State, QueuedRecordsAreLaidOutAtTheirDepth) {
    // Line breaks and braces inside strings are escaped text, never layout.
    DispatcherState state;
    state.Queue.push_back(QueuedWork{.Evt = WakeupEvent{.Event = "issue_comment",
                                                        .Repo = "o/r",
                                                        .Issue = 4,
                                                        .Title = "",
                                                        .User = "",
                                                        .Comment = "a\n}\n  \"b\" <&>",
                                                        .Branch = "",
                                                        .Status = "",
                                                        .MatrixRoomID = "",
                                                        .MatrixSource = false},
                                     .Intent = "x",
                                     .ID = ""});
    // The second record is a copy with another issue number, which tests the comma and the
    // indentation between two records.
    state.Queue.push_back(state.Queue.front());
    state.Queue.back().Evt.Issue = 5;
    // This is a raw string, so \n in the comment text stands for a backslash and an n, as in the
    // file. The empty title, user and other texts don't appear, and neither does the empty ID.
    const std::string record = R"({
      "evt": {
        "event": "issue_comment",
        "repo": "o/r",
        "issue": ISSUE,
        "comment": "a\n}\n  \"b\" \u003c\u0026\u003e"
      },
      "intent": "x"
    })";
    // Works on a copy, so the template keeps its placeholder for the second call. replace returns
    // a reference to the local text, but the lambda's deduced return type is a plain string, so
    // the caller gets a value.
    auto withIssue = [&record](const std::string& issue) {
        std::string text = record;
        return text.replace(text.find("ISSUE"), 5, issue);
    };
    // An empty slot map is written as {} on one line, in contrast to the empty queue, which
    // becomes null.
    EXPECT_EQ(encodeState(state), "{\n  \"slots\": {},\n  \"queue\": [\n    " + withIssue("4") +
                                      ",\n    " + withIssue("5") + "\n  ]\n}");
}

TEST(StateFile, SlotsAreLaidOutOneMemberALineInNameOrder) {
    DispatcherState state;
    // Slot 2 is added before slot 1 so that the expected order can come only from sorting by name.
    state.Slots["orvak-slot-2"] = PersistedSlot{.Status = "busy",
                                                .AssignedIssue = 7,
                                                .AssignedRepo = "o/r",
                                                .AssignedAt = Time{},
                                                .OpenedPR = 0,
                                                .LastSeen = Time{},
                                                .Request = std::nullopt};
    state.Slots["orvak-slot-1"] = PersistedSlot{.Status = "free",
                                                .AssignedIssue = 0,
                                                .AssignedRepo = "",
                                                .AssignedAt = Time{},
                                                .OpenedPR = 0,
                                                .LastSeen = Time{},
                                                .Request = std::nullopt};
    // Both slots have a zero last-seen time, which is left out, while the equally zero assigned_at
    // is written. The busy slot shows its issue and repository, which the free one lacks because
    // they are 0 and empty.
    EXPECT_EQ(encodeState(state), R"({
  "slots": {
    "orvak-slot-1": {
      "status": "free",
      "assigned_at": "0001-01-01T00:00:00Z"
    },
    "orvak-slot-2": {
      "status": "busy",
      "assigned_issue": 7,
      "assigned_repo": "o/r",
      "assigned_at": "0001-01-01T00:00:00Z"
    }
  },
  "queue": null
})");
    auto decoded = decodeState(encodeState(state));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->Slots.size(), 2U);
}

}  // namespace
}  // namespace orvak::dispatcher::test
