// `agent slot-info`, `agent done`, `agent opened-pr` and `agent pending`: the one-shot commands an
// agent runs from inside its slot's worktree.

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/command_builders.h"
#include "agent/dispatcher_notify.h"
#include "agent/slot_flag.h"
#include "base/hex.h"
#include "base/text.h"
#include "shell/service_url.h"
#include "shell/setting_hint.h"
#include "shell/slot.h"
#include "sys/secure_random.h"
#include "trust/key_settings.h"
#include "trust/signed_post.h"

namespace orvak::agent {
namespace {

constexpr const char* kSlotInfoLong =
    "Derives the slot name and wakeup listener port from the current working\n"
    "directory path. Slot directories follow the naming convention orvak-slot-N,\n"
    "where N maps to a fixed port: slot-1=19999, slot-2=20000, slot-3=20001, etc.\n"
    "\n"
    "Prints two lines:\n"
    "  slot=slot-N\n"
    "  port=NNNNN\n"
    "\n"
    "Use this at the start of a session to discover your slot's identity without\n"
    "consulting the documentation:\n"
    "\n"
    "  eval $(orvak agent slot-info)   # sets $slot and $port in your shell\n"
    "  orvak agent pending | jq .\n"
    "  orvak agent wakeup --all &";

constexpr const char* kDoneLong =
    "Marks this slot as free in the dispatcher, making it available for the next\n"
    "assignment. Auto-detects the slot name from the current worktree path.\n"
    "\n"
    "Call this when the agent has finished its assigned work:\n"
    "\n"
    "  orvak agent done\n"
    "  orvak agent done --dispatcher-url http://127.0.0.1:18081";

constexpr const char* kOpenedPrLong =
    "Records the PR number that this slot opened, so that follow-up /claude\n"
    "comments on that PR are routed back to this slot rather than an arbitrary\n"
    "free slot. Call this immediately after tea pr create or orvak pr create.\n"
    "\n"
    "  orvak agent opened-pr 180\n"
    "  orvak agent opened-pr 180 --dispatcher-url http://127.0.0.1:18081";

constexpr const char* kPendingLong =
    "Prints the notifications this slot's wakeup listener has received and not yet\n"
    "handed out, as one JSON array, and empties the listener's list. The request is\n"
    "signed with this slot's key: the list holds the tokens of dispatch messages, so\n"
    "the listener hands it to nobody else.\n"
    "\n"
    "  orvak agent pending\n"
    "  orvak agent pending --slot orvak-slot-2";

// Shared by `done` and `opened-pr`, which call the dispatcher; `pending` talks to the wakeup
// listener instead and declares flags of its own.
std::vector<cli::FlagSpec> dispatcherFlags() {
    return {slotFlag(),
            cli::stringFlag("dispatcher-url", "http://127.0.0.1:18081", "dispatcher base URL")};
}

// The two lines are shell assignments, made for the eval shown in the help text, so anything else
// written to this stream would be run by the shell as well.
Result<void> runSlotInfo(cli::Command& command) {
    auto info = shell::currentSlotInfo();
    if (!info) {
        return fail(info.error());
    }
    command.out() << "slot=" << info->name << "\nport=" << info->port << "\n";
    return ok();
}

// The dispatcher the slot commands' --dispatcher-url names.
constexpr shell::Setting kDispatcherSetting{"dispatcher", "--dispatcher-url", "",
                                            "is the dispatcher running?"};

// The value of --dispatcher-url, refused when it has no scheme.
Result<std::string> dispatcherUrl(const cli::Command& command) {
    std::string url = command.flagString("dispatcher-url");
    if (auto checked = shell::checkServiceUrl("dispatcher-url", url); !checked) {
        return fail(checked.error());
    }
    return url;
}

// A failed call to that dispatcher, with the hint of kDispatcherSetting.
Error dispatcherError(const cli::Command& command, const Error& error) {
    // flagChanged tells settingOrigin whether the URL was given on the command line or is the
    // default, and the hint is built from that.
    return shell::withSettingHint(
        error.wrap("notifying dispatcher: {}"), kDispatcherSetting,
        shell::settingOrigin(kDispatcherSetting, command.flagChanged("dispatcher-url")));
}

// Settles the slot and the URL before sending anything, and prints the success line only after an
// answer with a status below 300. A refusal gets the dispatcher hint just as a failed call does,
// because notifyDispatcherDone returns both as one Error.
Result<void> runDone(cli::Command& command) {
    auto slot = slotName(command);
    if (!slot) {
        return fail(slot.error());
    }
    auto url = dispatcherUrl(command);
    if (!url) return fail(url.error());
    if (auto notified = notifyDispatcherDone(*url, *slot); !notified) {
        return fail(dispatcherError(command, notified.error()));
    }
    command.out() << "slot " << *slot << " marked free\n";
    return ok();
}

// Takes the same path as runDone but checks the response itself, and so can tell a call without an
// answer from a refusal. Only the former gets the hint, which asks whether the dispatcher is
// running.
Result<void> runOpenedPr(cli::Command& command, const std::string& argument) {
    auto slot = slotName(command);
    if (!slot) {
        return fail(slot.error());
    }
    // Trailing characters are ignored, so "180abc" is taken as 180, while "abc", "0" and "-3" are
    // refused.
    const auto pr = parsePrNumber(argument);
    if (!pr) {
        return fail("pr must be a positive integer, got {}", quote(argument));
    }
    auto url = dispatcherUrl(command);
    if (!url) return fail(url.error());
    // The slot is used twice: in the body as the one that opened the pull request, and as the name
    // whose key signs the request.
    const auto response =
        postToDispatcher(*url + "/slot/opened-pr", openedPrBody(*pr, *slot), *slot);
    if (!response) {
        return fail(dispatcherError(command, response.error()));
    }
    if (response->status >= 300) {
        return fail(httpStatusError(*response));
    }
    // This prints the parsed value, so an argument of 0x10 is reported as #16.
    command.out() << "slot " << *slot << " recorded opened PR #" << *pr << "\n";
    return ok();
}

// Works out the slot, the port and a fresh nonce, then sends one signed GET to the listener on
// this host. A successful read also takes the notifications from the listener, so the printed body
// matters: running the command again does not bring them back.
Result<void> runPending(cli::Command& command) {
    auto slot = slotName(command);
    if (!slot) {
        return fail(slot.error());
    }
    std::int64_t port = command.flagInt("port");
    // 0 is the flag's default and means that the port follows from the slot; by the numbering in
    // the help text, slot 2 has port 20000. A slot name that yields no port needs an explicit
    // --port.
    if (port == 0) {
        auto info = shell::slotInfoFromPath(*slot);
        if (!info) {
            return fail("--port not set and slot {} names no port: {}", quote(*slot),
                        info.error().message());
        }
        port = info->port;
    }
    // A random query makes each read's signature new: two reads within the same second would
    // otherwise be refused as a replay.
    std::array<unsigned char, 8> nonce{};
    // Without random bytes the command stops rather than send the zeroed nonce, which would be the
    // same on each read.
    if (auto drawn = sys::secureRandomBytes(nonce); !drawn) {
        return fail(drawn.error());
    }
    // The 8 bytes become 16 hexadecimal digits in the query. The host is fixed to loopback, so the
    // listener must accept connections there.
    const auto response =
        trust::getSigned(fmt::format("http://127.0.0.1:{}/pending?nonce={}", port, toHex(nonce)),
                         trust::slotCommandKey(*slot), "wakeup listener", "this slot's");
    if (!response) {
        return fail(response.error().wrap("reading pending notifications: {}"));
    }
    // Only 200 will do here, whereas the dispatcher calls take anything below 300, since the body
    // itself is the result to print.
    if (response->status != 200) {
        return fail(httpStatusError(*response).wrap("reading pending notifications: {}"));
    }
    command.out() << response->body;
    // Ends the output with a line break without doubling one that is there; an empty body prints
    // just the line break.
    if (!response->body.ends_with('\n')) command.out() << "\n";
    return ok();
}

}  // namespace

std::vector<cli::CommandSpec> slotCommands() {
    return {
        cli::command("agent", "slot-info",
                     "Print the slot name and wakeup listener port for the current worktree")
            .describedAs(kSlotInfoLong)
            .running(&runSlotInfo),
        cli::command("agent", "done",
                     "Signal the dispatcher that this slot has finished its assigned work")
            .describedAs(kDoneLong)
            .withFlags(dispatcherFlags())
            .running(&runDone),
        cli::command("agent", "opened-pr <pr>",
                     "Tell the dispatcher which PR this slot just opened")
            .describedAs(kOpenedPrLong)
            .accepting(cli::exactArgs(1))
            .withFlags(dispatcherFlags())
            .running([](cli::Command& self, const std::vector<std::string>& args) {
                // exactArgs(1) refuses any other number of arguments before this runs, so at(0)
                // finds its element.
                return runOpenedPr(self, args.at(0));
            }),
        cli::command("agent", "pending",
                     "Print and take the notifications this slot's wakeup listener holds")
            .describedAs(kPendingLong)
            .withFlags({cli::stringFlag("slot", "",
                                        "slot name (default: auto-detected from worktree path)"),
                        cli::intFlag("port", 0,
                                     "port of the slot's wakeup listener (default: the slot's)")})
            .running(&runPending),
    };
}

}  // namespace orvak::agent
