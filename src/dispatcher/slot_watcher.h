#pragma once
// The thread that runs the dispatcher's liveness checks at a fixed interval.

#include <chrono>
#include <thread>

#include "base/cancel.h"

namespace orvak::dispatcher {

class Dispatcher;

/// The shortest interval between two rounds of liveness checks that `dispatcher run` accepts.
inline constexpr std::chrono::seconds kMinSlotCheckInterval{1};

/// Runs Dispatcher::checkSlots every `interval` (the first round one interval after start) on a
/// thread of its own, until destruction, which stops it and waits for a running round. The
/// dispatcher must outlive it.
class SlotWatcher {
public:
    SlotWatcher(Dispatcher& dispatcher, std::chrono::nanoseconds interval);
    ~SlotWatcher();
    SlotWatcher(const SlotWatcher&) = delete;
    SlotWatcher& operator=(const SlotWatcher&) = delete;

private:
    StopSignal stop_;
    std::thread thread_;
};

}  // namespace orvak::dispatcher
