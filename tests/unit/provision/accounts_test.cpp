#include "provision/accounts.h"

#include <gtest/gtest.h>

namespace orvak::provision {
namespace {

TEST(SlotUsername, FollowsTheOperatorAndTheSlotNumber) {
    struct Case {
        const char* op;
        const char* slot;
        const char* username;
        const char* display;
    };
    for (const Case& c : {
             Case{"kiv", "orvak-slot-12", "claude-kiv-12", "Claude KIV-12"},
             Case{"kiv", "orvak-slot-07", "claude-kiv-07", "Claude KIV-07"},
             Case{"", "orvak-slot-12", "orvak-slot-12-bot", "Claude (orvak-slot-12)"},
             Case{"kiv", "orvak-slot-x", "claude-kiv-orvak-slot-x", "Claude (orvak-slot-x)"},
             Case{"kiv", "scratch", "claude-kiv-scratch", "Claude (scratch)"},
             Case{"Kiv", "orvak-slot-2\n", "claude-Kiv-orvak-slot-2\n", "Claude (orvak-slot-2\n)"},
             Case{"kiv", "-3", "claude-kiv-3", "Claude KIV-3"},
         }) {
        EXPECT_EQ(slotUsername(c.op, c.slot), c.username) << c.op << " " << c.slot;
        EXPECT_EQ(slotDisplayName(c.op, c.slot), c.display) << c.op << " " << c.slot;
    }
}

TEST(SlotUsername, TheDispatcherAccount) {
    EXPECT_EQ(dispatcherUsername("kiv"), "claude-kiv-dispatcher");
    EXPECT_EQ(dispatcherDisplayName("kiv"), "Claude KIV Dispatcher");
}

}  // namespace
}  // namespace orvak::provision
