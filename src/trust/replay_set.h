#pragma once
// The signatures a verifier has accepted, each kept until its timestamp leaves the window.
// One flat open-addressing table: a check touches one run of adjacent slots and allocates only
// when the table grows, so that remembering a signature costs about as much as checking it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvak::trust {

/// The first 128 bits of an accepted signature's digest: enough to tell requests apart.
struct SignatureId {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    bool operator==(const SignatureId&) const = default;
};

/// A set of signature ids, each with the time (Unix seconds) after which it is forgotten. Not
/// synchronised: its owner holds a lock around each call.
class ReplaySet {
public:
    /// Records `id` until `expiresAt`. False, recording nothing, when `id` is already recorded
    /// and not yet forgotten at `now`.
    bool insert(SignatureId id, std::int64_t expiresAt, std::int64_t now);

    /// The ids recorded and not yet forgotten at `now`.
    std::size_t liveCount(std::int64_t now) const;

    /// The table's slots, live or not: what it holds in memory.
    std::size_t capacity() const { return slots_.size(); }

private:
    struct Slot {
        SignatureId id;
        std::int64_t expiresAt = kNeverUsed;
    };
    // Marks a slot that has never held an id: a probe stops there. A slot whose id has been
    // forgotten keeps its (past) time, so that probes go on past it, and is taken by the next
    // insert that passes it.
    static constexpr std::int64_t kNeverUsed = INT64_MIN;
    static constexpr std::size_t kMinimumSlots = 64;

    // Moves the ids still live at `now` into a table sized for them.
    void rebuild(std::int64_t now);
    std::size_t home(const SignatureId& id) const;

    std::vector<Slot> slots_;
    // Slots that are not kNeverUsed; kept at most half the table so that probes stay short.
    std::size_t occupied_ = 0;
};

}  // namespace orvak::trust
