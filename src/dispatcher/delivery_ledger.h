#pragma once
// The forge deliveries the dispatcher has acted on, so that a webhook the relay delivers again
// (after a 503 or an answer that was lost) is answered without acting twice.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvak::dispatcher {

/// The most deliveries remembered; the oldest is forgotten beyond it.
inline constexpr std::size_t kRememberedDeliveries = 10000;
/// Delivery ids are cut to this many bytes (the forge's are 36-byte UUIDs).
inline constexpr std::size_t kMaxDeliveryIdBytes = 128;
/// The header in which the relay passes a webhook's delivery id on.
inline constexpr std::string_view kDeliveryHeader = "X-Forgejo-Delivery";
/// The query parameter in which the relay passes it on too, inside the signed request target;
/// where both come, this one counts.
inline constexpr std::string_view kDeliveryQueryKey = "delivery";

/// Delivery ids in the order they were acted on, at most `capacity`. Not thread-safe (the
/// Dispatcher guards it with `mu`).
class DeliveryLedger {
public:
    explicit DeliveryLedger(std::size_t capacity = kRememberedDeliveries) : capacity_(capacity) {}

    /// Whether `id` was acted on (and is still remembered).
    bool contains(std::string_view id) const { return known_.contains(std::string(id)); }
    /// Remembers `id` (nothing for an empty or known one), forgetting the oldest beyond capacity.
    void remember(const std::string& id);
    /// Forgets `id` again (a change that could not be saved).
    void forget(const std::string& id);
    /// The remembered ids, oldest first.
    std::vector<std::string> ids() const { return {order_.begin(), order_.end()}; }

private:
    std::size_t capacity_;
    std::deque<std::string> order_;
    std::unordered_set<std::string> known_;
};

}  // namespace orvak::dispatcher
