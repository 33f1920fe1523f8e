/*
 * Builds the help texts of the two commands from fixed wording, the shared token order and an
 * example room on the configured server. The text is formatted on each call, so the example uses
 * the server name returned at that moment.
 */
#include "matrix/messaging_help.h"

#include <fmt/format.h>

#include "shell/defaults.h"

namespace orvak::matrix {
namespace {

// Describes the lookup that shell::resolveMatrixToken performs; a change of order there has to be
// repeated here by hand.
constexpr const char* kTokenOrder =
    "Token resolution order:\n"
    "  1. $MATRIX_TOKEN env var\n"
    "  2. ~/.config/orvak/credentials.json for the current slot\n"
    "  3. $MATRIX_BOT_TOKEN env var (legacy)";

// The single quotes are part of the example: an interactive shell could otherwise take the leading
// "!" for history expansion.
std::string exampleRoom() { return "'!abc123:" + shell::matrixServerName() + "'"; }

}  // namespace

std::string sendLongHelp() {
    return fmt::format(
        "Send a text message to a Matrix room via the Client-Server API.\n"
        "\n"
        "The room ID should be in the form !roomid:server (internal ID) or\n"
        "#alias:server (room alias).\n"
        "\n"
        "{}\n"
        "\n"
        "Examples:\n"
        "  orvak matrix-send {} --body \"Hello\"\n"
        "  cat reply.md | orvak matrix-send {} --stdin",
        kTokenOrder, exampleRoom(), exampleRoom());
}

std::string readLongHelp() {
    return fmt::format(
        "Fetch and print recent messages from a Matrix room in chronological order.\n"
        "\n"
        "{}\n"
        "\n"
        "Examples:\n"
        "  orvak matrix-read {}\n"
        "  orvak matrix-read {} --limit 100",
        kTokenOrder, exampleRoom(), exampleRoom());
}

}  // namespace orvak::matrix
