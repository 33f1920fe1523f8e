// The dispatcher's entries in its recent activity.

#include "dispatcher/dispatcher.h"

namespace orvak::dispatcher {

// Builds one entry stamped with the time of the call, taking repo, issue and user from the event;
// `kind` is copied into a string of its own, so the entry does not depend on the caller's buffer.
void Dispatcher::noteActivity(std::string_view kind, const std::string& slotName,
                              const WakeupEvent& event, std::string detail) const {
    activity.record(ActivityEntry{.At = clock(),
                                  .Kind = std::string(kind),
                                  .Slot = slotName,
                                  .Repo = event.Repo,
                                  .Issue = event.Issue,
                                  .User = event.User,
                                  .Detail = std::move(detail)});
}

}  // namespace orvak::dispatcher
