// How the listener settles its slot name, port and log file from flags and the working directory.

#include "agent/wakeup_settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvak::agent {
namespace {

struct IdentityCase {
    std::string label;
    WakeupIdentityFlags flags;
    std::string workingDirectory;
    WakeupIdentity expected;
    bool detects;
};

TEST(WakeupIdentityTest, FillsWhatWasNotGivenFromTheWorktree) {
    const std::vector<IdentityCase> cases = {
        {"in a slot",
         {"", false, 19999, false, "", false},
         "/x/orvak-slot-3",
         {"orvak-slot-3", 20001, "/tmp/wakeup-orvak-slot-3.log"},
         true},
        {"in a slot, --slot given",
         {"slot-1", true, 19999, false, "", false},
         "/x/orvak-slot-3/src",
         {"slot-1", 20001, "/tmp/wakeup-slot-1.log"},
         true},
        {"in a slot, --port given",
         {"", false, 4242, true, "", false},
         "/x/orvak-slot-3",
         {"orvak-slot-3", 4242, "/tmp/wakeup-orvak-slot-3.log"},
         true},
        {"in a slot, --slot given empty",
         {"", true, 19999, false, "", false},
         "/x/orvak-slot-3",
         {"", 20001, ""},
         true},
        {"in a slot, --port given as its default",
         {"", false, 19999, true, "", false},
         "/x/orvak-slot-3",
         {"orvak-slot-3", 19999, "/tmp/wakeup-orvak-slot-3.log"},
         true},
        {"in a slot, --log-file given empty",
         {"", false, 19999, false, "", true},
         "/x/orvak-slot-3",
         {"orvak-slot-3", 20001, ""},
         true},
        {"in a slot, --log-file given",
         {"", false, 19999, false, "/var/log/w.log", true},
         "/x/orvak-slot-12",
         {"orvak-slot-12", 20010, "/var/log/w.log"},
         true},
        {"both given: no detection",
         {"s", true, 5000, true, "", false},
         "/x/orvak-slot-3",
         {"s", 5000, "/tmp/wakeup-s.log"},
         false},
        {"outside a slot", {"", false, 19999, false, "", false}, "/x/y", {"", 19999, ""}, true},
        {"outside a slot, --slot given",
         {"orvak-slot-9", true, 19999, false, "", false},
         "/x/y",
         {"orvak-slot-9", 19999, "/tmp/wakeup-orvak-slot-9.log"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        bool asked = false;
        const auto identity = resolveWakeupIdentity(c.flags, [&] {
            asked = true;
            return shell::slotInfoFromPath(c.workingDirectory);
        });
        EXPECT_EQ(identity.slotName, c.expected.slotName);
        EXPECT_EQ(identity.port, c.expected.port);
        EXPECT_EQ(identity.logFile, c.expected.logFile);
        EXPECT_EQ(asked, c.detects);
    }
}

TEST(WakeupIdentityTest, OutsideASlotSaysWhatItFellBackTo) {
    struct Case {
        std::string label;
        WakeupIdentityFlags flags;
        std::string workingDirectory;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"in a slot", {"", false, 19999, false, "", false}, "/x/orvak-slot-3", ""},
        {"both given: no detection", {"s", true, 5000, true, "", false}, "/x/y", ""},
        {"--slot given",
         {"orvak-slot-9", true, 19999, false, "", false},
         "/x/y",
         "warning: not in an orvak-slot-N worktree: slot orvak-slot-9 (--slot), port 19999 "
         "(default; set --port), WAKEUP lines to /tmp/wakeup-orvak-slot-9.log (set --log-file)"},
        {"unsigned without a slot",
         {"", false, 19999, false, "", false},
         "/x/y",
         "warning: not in an orvak-slot-N worktree: no slot, port 19999 (default; set --port), "
         "WAKEUP lines to standard output (set --log-file)"},
        {"--port and --log-file given",
         {"", false, 4242, true, "/var/log/w.log", true},
         "/x/y",
         "warning: not in an orvak-slot-N worktree: no slot, port 4242 (--port), WAKEUP lines to "
         "/var/log/w.log (--log-file)"},
        {"--log-file given empty",
         {"orvak-slot-9", true, 19999, false, "", true},
         "/x/y",
         "warning: not in an orvak-slot-N worktree: slot orvak-slot-9 (--slot), port 19999 "
         "(default; set --port), WAKEUP lines to standard output (set --log-file)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto identity = resolveWakeupIdentity(
            c.flags, [&] { return shell::slotInfoFromPath(c.workingDirectory); });
        EXPECT_EQ(outsideSlotWarning(c.flags, identity), c.warning);
    }
}

}  // namespace
}  // namespace orvak::agent
