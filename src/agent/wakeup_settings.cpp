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
        }
    }
    if (!flags.logFileGiven && !identity.slotName.empty()) {
        identity.logFile = fmt::format("/tmp/wakeup-{}.log", identity.slotName);
    }
    return identity;
}

}  // namespace orvak::agent
