// "/claude" in forge comments: the intent is one trimmed line of the comment, and a comment
// without the command word asks nothing.

#include "dispatcher/claude_command.h"
#include "fuzz_input.h"

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvak;
    const std::string_view body = fuzz::asText(data, size);
    const auto command = dispatcher::parseClaudeCommand(body);
    if (!command.found) {
        fuzz::require(command.intent.empty() && !command.stop, "no command word, no request");
        return 0;
    }
    fuzz::require(!(command.stop && !command.intent.empty()), "a stop carries no intent");
    fuzz::require(command.intent.find('\n') == std::string::npos, "an intent is one line");
    fuzz::require(command.intent.empty() ||
                      (!isBlank(command.intent.front()) && !isBlank(command.intent.back())),
                  "an intent is trimmed");
    fuzz::require(body.find(command.intent) != std::string_view::npos,
                  "an intent is text of the comment");
    return 0;
}
