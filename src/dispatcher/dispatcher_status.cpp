// `dispatcher status`: the status page's picture of a dispatcher, in the terminal.

#include <unistd.h>

#include <iostream>
#include <ostream>

#include <nlohmann/json.hpp>

#include "base/colour_choice.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "dispatcher/command_builders.h"
#include "dispatcher/dispatcher_client.h"
#include "dispatcher/status_text.h"
#include "net/http_client.h"
#include "net/rest_client.h"

namespace orvak::dispatcher {
namespace {

constexpr const char* kStatusLong =
    "Shows what the dispatcher's status page shows, for people on SSH: its\n"
    "repository, uptime, relay registration and version, the slots (state, the\n"
    "request each works on, for how long), the queue and the recent activity.\n"
    "Colours are used only when the output is a terminal and NO_COLOR is not set.\n"
    "\n"
    "  orvak dispatcher status\n"
    "  orvak dispatcher status --url http://10.0.0.5:18081";

Result<void> runStatus(const cli::Command& command) {
    auto base = dispatcherUrl(command);
    if (!base) return fail(base.error());
    const net::HttpClient client(net::callLimit(net::kDefaultCallLimit));
    const auto response = client.get(*base + "/status");
    if (!response) {
        return fail(
            dispatcherCallError(command, response.error().wrap("reading dispatcher status: {}")));
    }
    if (response->status >= 300) {
        return fail("dispatcher returned HTTP {}: {}", response->status,
                    serverBodyForMessage(trimSpace(response->body)));
    }
    nlohmann::json status;
    try {
        status = nlohmann::json::parse(response->body);
    } catch (const nlohmann::json::exception& e) {
        return fail("decoding dispatcher status: {}", e.what());
    }
    if (!status.is_object()) {
        return fail("decoding dispatcher status: not a JSON object");
    }
    // Colour only on a terminal and without NO_COLOR. The coloured text goes to the unfiltered
    // stream (the program's output filter would show the colours' escape characters); its server
    // text is already made safe by renderStatusText.
    const bool colour = colourWantedFor(command.rawOut());
    auto text = renderStatusText(status, colour);
    if (!text) {
        return fail(text.error());
    }
    (colour ? command.rawOut() : command.out()) << *text;
    return ok();
}

}  // namespace

cli::CommandSpec statusCommand() {
    return cli::command("dispatcher", "status",
                        "Show the dispatcher's slots, queue and recent activity")
        .describedAs(kStatusLong)
        .accepting(cli::noArgs())
        .withFlags({cli::stringFlag("url", "http://127.0.0.1:18081", "Dispatcher base URL")})
        .running(&runStatus);
}

}  // namespace orvak::dispatcher
