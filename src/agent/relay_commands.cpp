// `agent register` and `agent deregister`: one-shot relay registration from the shared flags.

#include <ostream>
#include <string>

#include "agent/command_builders.h"
#include "agent/relay.h"
#include "agent/relay_flags.h"

namespace orvak::agent {
namespace {

// What distinguishes the two commands.
struct RelayVerb {
    const char* use;
    const char* shortHelp;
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

Result<void> runRelayVerb(const RelayVerb& verb, cli::Command& command) {
    const RelayOptions options = relayOptions(command);
    if (options.issue == 0 && options.branch.empty()) {
        return fail("one of --issue or --branch is required");
    }
    if (options.url.empty()) {
        return failText(verb.missingUrl);
    }
    if (auto sent = relayCall(verb.method, options.relay + "/register", options.repo, options.issue,
                              options.branch, options.url);
        !sent) {
        return fail(sent.error().wrap(fmt::runtime(verb.failure)));
    }
    command.out() << verb.done << ": relay=" << options.relay << " repo=" << options.repo
                  << " url=" << options.url << "\n";
    return ok();
}

cli::CommandSpec relayVerbCommand(const RelayVerb& verb) {
    return cli::command("agent", verb.use, verb.shortHelp)
        .withFlags(relayFlags())
        .running([&verb](cli::Command& self, const std::vector<std::string>&) {
            return runRelayVerb(verb, self);
        });
}

}  // namespace

std::vector<cli::CommandSpec> relayCommands() {
    return {relayVerbCommand(kRegister), relayVerbCommand(kDeregister)};
}

}  // namespace orvak::agent
