// `agent register` and `agent deregister`: one-shot relay registration from the shared flags.

#include <ostream>
#include <string>

#include "agent/command_builders.h"
#include "agent/relay.h"
#include "agent/relay_flags.h"
#include "agent/slot_flag.h"
#include "trust/key_settings.h"
#include "trust/request_signature.h"

namespace orvak::agent {
namespace {

// What distinguishes the two commands.
struct RelayVerb {
    const char* use;
    const char* shortHelp;
    // HTTP method sent to the relay's /register path, which both commands share.
    const char* method;
    const char* missingUrl;
    const char* failure;  // wraps the relay error
    const char* done;     // first word of the output line
};

constexpr RelayVerb kRegister{"register",
                              "Register a wakeup URL with the relay (one-shot)",
                              "POST",
                              "--url is required for register",
                              "registering: {}",
                              "registered"};
constexpr RelayVerb kDeregister{"deregister",
                                "Deregister a wakeup URL from the relay (one-shot)",
                                "DELETE",
                                "--url is required for deregister",
                                "deregistering: {}",
                                "deregistered"};

// Checks the flags, then finds the slot and its key, and only then calls the relay, so a bad
// command line or a missing key fails before any request is sent.
Result<void> runRelayVerb(const RelayVerb& verb, cli::Command& command) {
    auto parsed = relayOptions(command);
    if (!parsed) return fail(parsed.error());
    const RelayOptions& options = *parsed;
    // The defaults, 0 and an empty string, stand for flags not given. --all is not looked at, so
    // it cannot replace either one.
    if (options.issue == 0 && options.branch.empty()) {
        return fail("one of --issue or --branch is required");
    }
    // No address is detected here, unlike in `agent wakeup`, so the URL has to come from the flag.
    if (options.url.empty()) {
        return failText(verb.missingUrl);
    }
    auto slot = slotName(command);
    if (!slot) return fail(slot.error());
    // Signed with the slot's key: the relay keeps the registration for that key alone, and signs
    // what it delivers to the URL with it.
    auto key = trust::slotCommandKey(*slot);
    if (!key) return fail(key.error());
    const AgentRegistration registration{options.repo, options.issue, options.branch, options.url,
                                         *slot};
    if (auto sent = relayCall(verb.method, options.relay + "/register", registration,
                              trust::signingHeaders(*key));
        !sent) {
        // The format string is picked at run time, which is why it needs fmt::runtime; its {}
        // takes the relay's error text.
        return fail(relayError(command, sent.error().wrap(fmt::runtime(verb.failure))));
    }
    command.out() << verb.done << ": relay=" << options.relay << " repo=" << options.repo
                  << " url=" << options.url << "\n";
    return ok();
}

// The handler keeps a reference to `verb` and runs after this function has returned, so `verb`
// must outlive the command, as the two namespace-scope constants do.
cli::CommandSpec relayVerbCommand(const RelayVerb& verb) {
    return cli::command("agent", verb.use, verb.shortHelp)
        .withFlags([] {
            // A lambda called at once builds the list, because --slot has to join the shared relay
            // flags before withFlags takes them.
            auto flags = relayFlags();
            flags.push_back(slotFlag());
            return flags;
        }())
        .running([&verb](cli::Command& self, const std::vector<std::string>&) {
            return runRelayVerb(verb, self);
        });
}

}  // namespace

std::vector<cli::CommandSpec> relayCommands() {
    return {relayVerbCommand(kRegister), relayVerbCommand(kDeregister)};
}

}  // namespace orvak::agent
