#pragma once
// The wakeup listener's pending list: every notification received and not yet handed out by
// GET /pending, in arrival order, with a bound on how many are kept.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace orvak::agent {

/// How many notifications the listener keeps before dropping the oldest.
inline constexpr std::size_t kMaxPendingNotifications = 10000;

/// A thread-safe list of notification bodies. The lock is held only to append or swap the list
/// out, never during I/O.
class PendingList {
public:
    /// What an append did to the list.
    enum class Append {
        Stored,         ///< appended
        DroppedOldest,  ///< appended after dropping the oldest entry; the first drop since the
                        ///< list was last drained
        DroppedAgain,   ///< appended after dropping the oldest entry, not the first such drop
    };

    /// A list keeping at most `capacity` entries (at least one).
    explicit PendingList(std::size_t capacity = kMaxPendingNotifications);

    /// Appends `body`; when the list is full the oldest entry is dropped first.
    Append append(std::string body);

    /// Takes every entry out, in arrival order, leaving the list empty.
    std::vector<std::string> drain();

    /// The number of entries held.
    std::size_t size() const;

private:
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::deque<std::string> entries_;
    bool dropping_ = false;
};

/// The body of a GET /pending answer: a JSON array of the entries in order, followed by a newline.
/// A JSON entry is inserted compacted (white space between tokens removed, <, >, &, U+2028 and
/// U+2029 inside strings escaped, bytes that are not UTF-8 replaced by U+FFFD) with its key order
/// and number literals kept; an entry that is not JSON is inserted as a JSON string.
std::string encodePending(const std::vector<std::string>& entries);

/// `text`, which must be one valid JSON document, compacted as encodePending inserts it.
std::string compactJson(std::string_view text);

}  // namespace orvak::agent
