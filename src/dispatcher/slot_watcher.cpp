/*
 * Runs rounds of slot checks on a thread that starts with the object and is joined when it is
 * destroyed.
 */
#include "dispatcher/slot_watcher.h"

#include "dispatcher/dispatcher.h"

namespace orvak::dispatcher {

SlotWatcher::SlotWatcher(Dispatcher& dispatcher, std::chrono::nanoseconds interval)
    : thread_([this, &dispatcher, interval] {
          while (!stop_.waitFor(interval)) dispatcher.checkSlots();
      }) {}

SlotWatcher::~SlotWatcher() {
    stop_.requestStop();
    thread_.join();
}

}  // namespace orvak::dispatcher
