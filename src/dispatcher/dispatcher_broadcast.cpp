// `dispatcher broadcast`: a one-shot client of the local dispatcher's /broadcast.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "dispatcher/command_builders.h"
#include "dispatcher/dispatcher_client.h"
#include "trust/key_settings.h"

namespace orvak::dispatcher {
namespace {

// Turns two flags into a JSON object, posts it to the loopback address signed with the dispatcher
// command key, and prints the dispatcher's reply. broadcastCommand declares the flags with their
// defaults and hands the run to runBroadcast, which fails either when the post yields no response
// or when the response's status is 300 or above.
constexpr const char* kBroadcastLong =
    "POSTs a JSON message to POST /broadcast on the local dispatcher, which fans\n"
    "it out to every configured slot's /wakeup endpoint. Each slot prints a WAKEUP\n"
    "line to stdout, so any armed Monitor in that session sees it immediately.\n"
    "\n"
    "Example \u2014 ask all agents to restart their wakeup listener after a brew upgrade:\n"
    "  orvak dispatcher broadcast \\\n"
    "    --message \"Please restart your wakeup listener: brew reinstall orvak-ostrel\"";

Result<void> runBroadcast(const cli::Command& command) {
    // Both keys are present whatever flags are given: without any, the payload is
    // {"event":"broadcast","message":""}.
    nlohmann::json message = nlohmann::json::object();
    message["event"] = command.flagString("event");
    message["message"] = command.flagString("message");
    const std::string url =
        fmt::format("http://127.0.0.1:{}/broadcast", command.flagInt("dispatcher-port"));
    const auto response =
        postToLocalDispatcher(url, json::write(message), trust::dispatcherCommandKey());
    // Passed on as it is, without the --url hint that `dispatcher free` adds, since this command
    // has only a port to set.
    if (!response) {
        return fail(response.error());
    }
    const std::string body = trimSpace(response->body);
    // Redirects count as failures too: 204 passes, 302 does not.
    if (response->status >= 300) {
        return fail("dispatcher returned HTTP {}: {}", response->status,
                    serverBodyForMessage(body));
    }
    // The body was trimmed above, so the output ends in a single newline; an empty body prints a
    // blank line.
    command.out() << body << "\n";
    return ok();
}

}  // namespace

cli::CommandSpec broadcastCommand() {
    return cli::command("dispatcher", "broadcast",
                        "Send a message to all slot wakeup listeners via the local dispatcher")
        .describedAs(kBroadcastLong)
        .withFlags({
            cli::intFlag("dispatcher-port", 18081, "Local dispatcher port"),
            cli::stringFlag("message", "", "Human-readable message to include in the broadcast"),
            cli::stringFlag("event", "broadcast", "Event type to set in the broadcast payload"),
        })
        .running(&runBroadcast);
}

}  // namespace orvak::dispatcher
