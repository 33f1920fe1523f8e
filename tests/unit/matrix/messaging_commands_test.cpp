// The message text of matrix-send: --body, --stdin and their conflicts.

#include "matrix/messaging_commands.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace orvak::matrix {
namespace {

// Runs messageText over a table of flag combinations, with a stub in place of standard input. Each
// row expects either a text or an error, and also states whether the input is read at all.
TEST(MessageTextTest, BodyOrStandardInputExactlyAsRead) {
    struct Case {
        const char* name;
        std::string body;
        bool useStdin;
        Result<std::string> input;  // what reading standard input gives
        // Set when the row expects success; nullopt means that error holds the expected message.
        std::optional<std::string> text;
        std::string error;
        bool readsStdin;
    };
    // Conflicting flags are refused before anything is read. Without --stdin the input is ignored
    // even if it has text, so an empty body is still an error.
    const Case cases[] = {
        {"body", "Hello", false, std::string("ignored"), "Hello", "", false},
        {"stdin keeps its newline", "", true, std::string("reply\n\n"), "reply\n\n", "", true},
        {"both", "x", true, std::string("y"), std::nullopt,
         "--body and --stdin are mutually exclusive", false},
        {"empty stdin", "", true, std::string(""), std::nullopt,
         "message body is empty; use --body or --stdin", true},
        {"empty body", "", false, std::string("y"), std::nullopt,
         "message body is empty; use --body or --stdin", false},
        {"unreadable stdin", "", true, failText("read /dev/stdin: bad file descriptor"),
         std::nullopt, "reading stdin: read /dev/stdin: bad file descriptor", true},
    };
    for (const Case& c : cases) {
        // Starts as false for each row and is set by the stub, so a needless read, which could
        // block on a terminal, fails the row.
        bool read = false;
        const auto text = messageText(c.body, c.useStdin, [&]() {
            read = true;
            return c.input;
        });
        EXPECT_EQ(read, c.readsStdin) << c.name;
        if (c.text) {
            ASSERT_TRUE(text) << c.name << ": " << text.error().message();
            EXPECT_EQ(*text, *c.text) << c.name;
        } else {
            ASSERT_FALSE(text) << c.name;
            EXPECT_EQ(text.error().message(), c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace orvak::matrix
