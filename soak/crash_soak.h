#pragma once
// One crash soak: webhooks stream through the relay to the dispatcher while one of the two is
// killed with SIGKILL and restarted, again and again; then every webhook the relay answered 202
// must reach the dispatcher and become exactly one WAKEUP line at one slot (or still be queued),
// and the forge acknowledgements naming each request are counted.
#include <chrono>
#include <cstdint>
#include <iosfwd>

namespace orvak::soak {

/// The program that is killed.
enum class Victim { Dispatcher, Relay };

/// How hard the soak pushes.
struct SoakSettings {
    Victim victim = Victim::Dispatcher;
    int kills = 20;
    double webhooksPerSecond = 250;
    /// The time between two kills is drawn between these.
    std::chrono::milliseconds minUptime{500};
    std::chrono::milliseconds maxUptime{2500};
    /// How long after the last webhook everything acknowledged must have arrived.
    std::chrono::seconds drainLimit{60};
    uint32_t seed = 0;
};

/// Runs the soak on 127.0.0.1, printing progress and the counts to `out`; whether it passed.
bool runCrashSoak(const SoakSettings& settings, std::ostream& out);

}  // namespace orvak::soak
