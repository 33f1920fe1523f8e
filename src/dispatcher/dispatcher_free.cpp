// `dispatcher free`: an operator frees a slot whose agent is gone, through the dispatcher's
// /slot/free, signed as `agent done` signs it.

#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "dispatcher/command_builders.h"
#include "dispatcher/dispatcher_client.h"
#include "shell/unknown_slot.h"
#include "trust/key_settings.h"

namespace orvak::dispatcher {
namespace {

// Checks the slot name and then --url before anything is sent, posts {"slot": name} signed with
// the key for that slot, and turns the answer into a confirmation line or an error. A post without
// a usable response gets the hint about --url, while an HTTP refusal does not, because a server
// did answer there.
constexpr const char* kFreeLong =
    "Marks a slot free in the dispatcher, as the slot's own `orvak agent done`\n"
    "would, for an operator who knows that the slot's agent is gone. The slot's\n"
    "current request is dropped; queued work is handed to the slot next.\n"
    "\n"
    "A slot whose listener stops answering is found by the dispatcher itself\n"
    "(see --slot-lost-after of dispatcher run); this frees it at once.\n"
    "\n"
    "  orvak dispatcher free orvak-slot-3\n"
    "  orvak dispatcher free orvak-slot-3 --url http://127.0.0.1:18081";

Result<void> runFree(const cli::Command& command, const std::string& slot) {
    // exactArgs(1) only counts arguments, so `dispatcher free ""` gets this far.
    if (slot.empty()) {
        return fail("slot name must not be empty");
    }
    auto url = dispatcherUrl(command);
    if (!url) return fail(url.error());
    const auto response =
        postToLocalDispatcher(*url + "/slot/free", json::write(nlohmann::json{{"slot", slot}}),
                              trust::slotCommandKey(slot));
    if (!response) {
        return fail(dispatcherCallError(command, response.error()));
    }
    if (response->status >= 300) {
        // A body recognised as an unknown-slot answer is reported by its own message; any other
        // goes out trimmed through serverBodyForMessage.
        const auto unknown = shell::unknownSlotMessage(response->body);
        return fail("dispatcher returned HTTP {}: {}", response->status,
                    unknown ? *unknown : serverBodyForMessage(trimSpace(response->body)));
    }
    // Reached on any status below 300; the reply's body is not shown.
    command.out() << "slot " << slot << " marked free\n";
    return ok();
}

}  // namespace

cli::CommandSpec freeCommand() {
    return cli::command("dispatcher", "free <slot>",
                        "Mark a slot free in the dispatcher (when its agent is gone)")
        .describedAs(kFreeLong)
        .accepting(cli::exactArgs(1))
        .withFlags({cli::stringFlag("url", "http://127.0.0.1:18081", "Dispatcher base URL")})
        .running([](cli::Command& self, const std::vector<std::string>& args) {
            // exactArgs(1) has settled the count, so at(0) finds the slot name.
            return runFree(self, args.at(0));
        });
}

}  // namespace orvak::dispatcher
