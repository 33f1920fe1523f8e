#pragma once
// The wakeup listener's identity settings: slot name, port and log file path, from the flags and,
// where they were not given, from the slot worktree the command runs in.

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "shell/slot.h"

namespace orvak::agent {

/// The listener port when neither --port nor the working directory names one.
inline constexpr std::int64_t kDefaultWakeupPort = 19999;

/// The flags that settle the listener's identity, each with whether it was on the command line.
struct WakeupIdentityFlags {
    std::string slot;
    bool slotGiven = false;
    std::int64_t port = kDefaultWakeupPort;
    bool portGiven = false;
    std::string logFile;
    bool logFileGiven = false;
};

/// The settled identity.
struct WakeupIdentity {
    std::string slotName;  ///< may be empty
    std::int64_t port = kDefaultWakeupPort;
    std::string logFile;  ///< empty: WAKEUP lines go to the real standard output
    /// Whether the working directory was looked at and is no slot worktree.
    bool outsideSlot = false;
};

/// Finds the slot of the working directory (shell::currentSlotInfo in the command).
using SlotDetector = std::function<Result<shell::SlotInfo>()>;

/// Settles the identity: unless both --slot and --port were given, `detect` fills in whichever of
/// the two was not given (a failed detection silently keeps the flag values); without --log-file
/// and with a slot name the log file is "/tmp/wakeup-<slot>.log".
WakeupIdentity resolveWakeupIdentity(const WakeupIdentityFlags& flags, const SlotDetector& detect);

/// The warning of a listener that looked for its slot worktree and found none, naming what it
/// took instead; "" when it found one or did not look:
///
///   warning: not in an orvak-slot-N worktree: slot orvak-slot-9 (--slot), port 19999 (default;
///   set --port), WAKEUP lines to /tmp/wakeup-orvak-slot-9.log (set --log-file)
///
/// Without a slot name it says "no slot"; with --port "port N (--port)"; with --log-file "WAKEUP
/// lines to F (--log-file)"; without a log file "WAKEUP lines to standard output (set
/// --log-file)".
std::string outsideSlotWarning(const WakeupIdentityFlags& flags, const WakeupIdentity& identity);

}  // namespace orvak::agent
