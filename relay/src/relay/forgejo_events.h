#pragma once
// Turning Forgejo webhook deliveries into the wakeup events listeners receive.

#include <optional>
#include <string_view>

#include "base/result.h"
#include "events/wakeup_event.h"

namespace orvak::relay {

/// Converts one delivery, given its X-Forgejo-Event header and body, into a wakeup event:
///   issue_comment, action "created"  → "issue_comment": repo, issue, title, user (the commenter),
///                                      comment; for comments on issues and pull requests alike;
///   pull_request, action "closed"    → "pull_request_closed": repo, issue (the pull request's
///                                      number), title, user (who closed it), status "merged" or
///                                      "closed";
///   action_run_success, action_run_failure → "action_run": repo, title (the run's title), user
///                                      (who triggered it), branch, status (the run's final
///                                      status: success, failure, cancelled, ...). The branch is
///                                      the pull request's head branch for runs a pull request
///                                      triggered, else the run's ref name.
/// Every other delivery (other events, other actions, and action_run_recover, which repeats the
/// success delivery sent just before it) gives no event. A body that is not JSON, or an event of
/// the kinds above that lacks a field needed, is an error.
Result<std::optional<events::WakeupEvent>> convertForgejoEvent(std::string_view eventType,
                                                               std::string_view body);

/// Whether deliveries of `eventType` (an X-Forgejo-Event header) can give an event at all: false
/// for every kind convertForgejoEvent leaves out whatever its body.
bool convertsForgejoEvent(std::string_view eventType);

}  // namespace orvak::relay
