/*
 * Declares the two commands and carries them out: each run function gathers what its request
 * needs, makes one Matrix call and writes the result to the command's output stream. A failure at
 * any step returns at once, so nothing is written unless the call succeeded. The token is resolved
 * when a command runs, whereas the default homeserver is read while the command table is being
 * built.
 */
#include "matrix/messaging_commands.h"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "matrix/messages.h"
#include "matrix/messaging_help.h"
#include "shell/defaults.h"
#include "shell/tokens.h"
#include "sys/files.h"

namespace orvak::matrix {
namespace {

Result<void> runSend(const cli::Command& command, const std::string& room) {
    // The text is settled before the token is looked up, so an empty or contradictory body is
    // reported without a token lookup or a request.
    auto text =
        messageText(command.flagString("body"), command.flagBool("stdin"), sys::readStandardInput);
    if (!text) return fail(text.error());
    auto token = shell::resolveMatrixToken();
    if (!token) return fail(token.error());
    auto eventId = matrixSendMessage(command.flagString("homeserver"), *token, room, *text);
    if (!eventId) return fail(eventId.error());
    command.out() << *eventId << "\n";
    return ok();
}

Result<void> runRead(const cli::Command& command, const std::string& room) {
    auto token = shell::resolveMatrixToken();
    if (!token) return fail(token.error());
    auto lines =
        matrixGetMessages(command.flagString("homeserver"), *token, room, command.flagInt("limit"));
    if (!lines) return fail(lines.error());
    // The rendered text is written as it comes, without the newline that runSend puts after the
    // event id.
    command.out() << *lines;
    return ok();
}

}  // namespace

Result<std::string> messageText(const std::string& body, bool useStdin,
                                const std::function<Result<std::string>()>& readStdin) {
    std::string text = body;
    if (useStdin) {
        // The flag's default is the empty string, so an explicit empty --body looks the same as
        // none and may accompany --stdin.
        if (!body.empty()) return fail("--body and --stdin are mutually exclusive");
        auto input = readStdin();
        if (!input) return fail(input.error().wrap("reading stdin: {}"));
        text = std::move(*input);
    }
    // Applies to both sources. Nothing is trimmed, so input of a single newline counts as a
    // message.
    if (text.empty()) return fail("message body is empty; use --body or --stdin");
    return text;
}

std::vector<cli::CommandSpec> messagingCommands() {
    return {
        cli::command("", "matrix-send <room-id>", "Send a message to a Matrix room")
            .describedAs(sendLongHelp())
            .accepting(cli::exactArgs(1))
            .withFlags({
                cli::stringFlag("homeserver", shell::matrixHomeserver(),
                                "Matrix homeserver base URL"),
                cli::stringFlag("body", "", "message body text"),
                cli::boolFlag("stdin", false, "read message body from stdin"),
            })
            .running([](cli::Command& self, const std::vector<std::string>& args) {
                // front() needs at least one argument, which exactArgs(1) above demands.
                return runSend(self, args.front());
            }),
        cli::command("", "matrix-read <room-id>", "Read recent messages from a Matrix room")
            .describedAs(readLongHelp())
            .accepting(cli::exactArgs(1))
            .withFlags({
                cli::stringFlag("homeserver", shell::matrixHomeserver(),
                                "Matrix homeserver base URL"),
                cli::intFlag("limit", 50, "number of messages to fetch"),
            })
            .running([](cli::Command& self, const std::vector<std::string>& args) {
                return runRead(self, args.front());
            }),
    };
}

}  // namespace orvak::matrix
