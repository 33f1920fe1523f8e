/*
 * Maps comment kinds to label texts and back, and tallies failures by label and reason. The switch
 * is the single source of the labels: the reverse lookup runs its kinds through it, and the tally
 * uses its result as half of the key. One mutex guards the tally, while the two mappings keep no
 * state.
 */
#include "dispatcher/comment_failures.h"

namespace orvak::dispatcher {

std::string_view commentKindName(CommentKind kind) {
    switch (kind) {
        case CommentKind::PickedUp:
            return "picked_up";
        case CommentKind::FollowUp:
            return "follow_up";
        case CommentKind::Queued:
            return "queued";
        case CommentKind::QueueUpdate:
            return "queue_update";
        case CommentKind::Stop:
            return "stop";
        case CommentKind::Refusal:
            return "refusal";
        case CommentKind::SlotLost:
            return "slot_lost";
        case CommentKind::BusyLimit:
            return "busy_limit";
        case CommentKind::QueueFull:
            return "queue_full";
    }
    // Reached only by a value that is none of the enumerators. With no default case above,
    // compilers can warn about a kind that lacks a label.
    return "other";
}

std::optional<CommentKind> commentKindNamed(std::string_view name) {
    // This list is kept by hand: a kind missing here would have a label but could not be found by
    // it.
    for (const CommentKind kind :
         {CommentKind::PickedUp, CommentKind::FollowUp, CommentKind::Queued,
          CommentKind::QueueUpdate, CommentKind::Stop, CommentKind::Refusal, CommentKind::SlotLost,
          CommentKind::BusyLimit, CommentKind::QueueFull}) {
        if (commentKindName(kind) == name) return kind;
    }
    return std::nullopt;
}

void CommentFailures::count(CommentKind kind, std::string_view reason) {
    std::lock_guard lock(mu_);
    // A new pair starts at zero, so its first failure makes it 1.
    ++counts_[{std::string(commentKindName(kind)), std::string(reason)}];
}

std::vector<CommentFailures::Count> CommentFailures::counts() const {
    std::lock_guard lock(mu_);
    std::vector<Count> out;
    out.reserve(counts_.size());
    // The map's key order gives the sorting by kind, then reason.
    for (const auto& [key, failures] : counts_) out.push_back({key.first, key.second, failures});
    return out;
}

}  // namespace orvak::dispatcher
