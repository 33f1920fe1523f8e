#pragma once
// The comments the dispatcher could not post on the forge (acknowledgements and refusals), counted
// by what the comment was and why it failed, for GET /metrics.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvak::dispatcher {

/// What a comment of the dispatcher says.
enum class CommentKind {
    PickedUp,     ///< a slot picked the request up (also after a queue drain or for a PR owner)
    FollowUp,     ///< the slot working on the issue received a follow-up
    Queued,       ///< the request waits for a free slot
    QueueUpdate,  ///< a queued request's intent was replaced
    Stop,         ///< "/claude stop" was carried out
    Refusal,      ///< the author is not a collaborator
    SlotLost,     ///< the slot stopped answering; says where the request went
    BusyLimit,    ///< the slot was busy for longer than allowed and was freed
    QueueFull,    ///< the queue had no room for the request
};

/// The label value of `kind`: picked_up, follow_up, queued, queue_update, stop, refusal,
/// slot_lost, busy_limit or queue_full.
std::string_view commentKindName(CommentKind kind);

/// The kind whose commentKindName is `name`; nullopt for any other text.
std::optional<CommentKind> commentKindNamed(std::string_view name);

/// Failure counts by (comment kind, reason). Thread-safe; its lock is taken last of all.
class CommentFailures {
public:
    /// One count.
    struct Count {
        std::string kind;
        std::string reason;
        uint64_t failures = 0;
    };

    /// Counts one failed comment of `kind` for `reason`.
    void count(CommentKind kind, std::string_view reason);

    /// Every count, ordered by kind and reason.
    std::vector<Count> counts() const;

private:
    mutable std::mutex mu_;
    std::map<std::pair<std::string, std::string>, uint64_t> counts_;
};

}  // namespace orvak::dispatcher
