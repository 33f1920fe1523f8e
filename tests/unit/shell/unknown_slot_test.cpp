// The dispatcher's answer to a slot it does not know, and its words.

#include "shell/unknown_slot.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvak::shell {
namespace {

TEST(UnknownSlotTest, NamesTheSlotTheKnownOnesAndTheNearest) {
    struct Case {
        std::string slot;
        std::vector<std::string> known;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"orvak-slto-1",
         {"orvak-slot-1", "orvak-slot-2"},
         R"(unknown slot "orvak-slto-1"; the dispatcher knows orvak-slot-1, orvak-slot-2; did you )"
         R"(mean orvak-slot-1?)"},
        {"slot-2",
         {"orvak-slot-1", "orvak-slot-2"},
         R"(unknown slot "slot-2"; the dispatcher knows orvak-slot-1, orvak-slot-2; did you mean )"
         R"(orvak-slot-2?)"},
        {"ORVAK-SLOT-3",
         {"orvak-slot-3"},
         R"(unknown slot "ORVAK-SLOT-3"; the dispatcher knows orvak-slot-3; did you mean )"
         R"(orvak-slot-3?)"},
        {"elsewhere",
         {"orvak-slot-1"},
         R"(unknown slot "elsewhere"; the dispatcher knows orvak-slot-1)"},
        {"x", {}, R"(unknown slot "x"; the dispatcher knows no slots)"},
        {"a\x1b[31m", {"b\x1b[0m"}, R"(unknown slot "a\x1b[31m"; the dispatcher knows b^[[0m)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        EXPECT_EQ(unknownSlotMessage(unknownSlotBody(c.slot, c.known)), c.message);
    }
}

TEST(UnknownSlotTest, OtherAnswersAreNotWorded) {
    EXPECT_EQ(unknownSlotBody("s", {"a"}), R"({"error":"unknown slot","known":["a"],"slot":"s"})");
    for (const std::string body :
         {"unknown slot\n", "", "[]", R"({"error":"other","slot":"s","known":[]})",
          R"({"error":"unknown slot","known":[]})", R"({"error":"unknown slot","slot":"s"})",
          R"({"error":"unknown slot","slot":"s","known":[1]})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(unknownSlotMessage(body), std::nullopt);
    }
}

}  // namespace
}  // namespace orvak::shell
