/*
 * Settles slot name, port and log path by letting given flags win over the detected slot, then
 * words a warning from the same flags and the settled result. The warning relies on outsideSlot,
 * which resolveWakeupIdentity sets only when detection was tried and failed.
 */
#include "agent/wakeup_settings.h"

#include <fmt/format.h>

namespace orvak::agent {

WakeupIdentity resolveWakeupIdentity(const WakeupIdentityFlags& flags, const SlotDetector& detect) {
    WakeupIdentity identity{flags.slot, flags.port, flags.logFile};
    if (!(flags.slotGiven && flags.portGiven)) {
        if (const auto detected = detect()) {
            if (!flags.slotGiven) {
                identity.slotName = detected->name;
            }
            if (!flags.portGiven) {
                identity.port = detected->port;
            }
        } else {
            identity.outsideSlot = true;
        }
    }
    // Comes after detection so that a detected name also shapes the path. An explicitly given
    // empty log file is kept empty, which selects standard output.
    if (!flags.logFileGiven && !identity.slotName.empty()) {
        identity.logFile = fmt::format("/tmp/wakeup-{}.log", identity.slotName);
    }
    return identity;
}

std::string outsideSlotWarning(const WakeupIdentityFlags& flags, const WakeupIdentity& identity) {
    if (!identity.outsideSlot) return {};
    const std::string slot =
        identity.slotName.empty() ? "no slot" : fmt::format("slot {} (--slot)", identity.slotName);
    const std::string port = flags.portGiven
                                 ? fmt::format("port {} (--port)", identity.port)
                                 : fmt::format("port {} (default; set --port)", identity.port);
    std::string log;
    if (flags.logFileGiven && !identity.logFile.empty()) {
        log = fmt::format("WAKEUP lines to {} (--log-file)", identity.logFile);
    } else if (!identity.logFile.empty()) {
        // Reached when the path was derived from the slot name, hence the hint at the flag that
        // would change it.
        log = fmt::format("WAKEUP lines to {} (set --log-file)", identity.logFile);
    } else {
        log = "WAKEUP lines to standard output (set --log-file)";
    }
    return fmt::format("warning: not in an orvak-slot-N worktree: {}, {}, {}", slot, port, log);
}

}  // namespace orvak::agent
