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

/// How many bytes of notification bodies the listener keeps before dropping the oldest.
inline constexpr std::size_t kMaxPendingBytes = std::size_t{64} << 20;

/// A thread-safe list of notification bodies. The lock is held only to append or swap the list
/// out, never during I/O.
class PendingList {
public:
    /// What an append did to the list.
    enum class Append {
        Stored,              ///< appended
        DroppedOldest,       ///< appended after dropping the oldest entry (the count bound); the
                             ///< first drop since the list was last drained
        DroppedOldestBytes,  ///< as DroppedOldest, but for the byte bound
        DroppedAgain,        ///< appended after dropping the oldest entry, not the first such drop
    };

    /// A list keeping at most `capacity` entries (at least one) and at most `maxBytes` bytes of
    /// bodies (a single longer body is still kept, alone).
    explicit PendingList(std::size_t capacity = kMaxPendingNotifications,
                         std::size_t maxBytes = kMaxPendingBytes);

    /// Appends `body`; when either bound would be passed the oldest entries are dropped first.
    Append append(std::string body);

    /// Takes every entry out, in arrival order, leaving the list empty.
    std::vector<std::string> drain();

    /// Puts entries taken out by drain back in front of those that arrived since, as if they had
    /// never been taken (the bounds apply again, dropping the oldest).
    void restore(std::vector<std::string> entries);

    /// The number of entries held.
    std::size_t size() const;

    /// The bytes of the bodies held.
    std::size_t bytes() const;

private:
    // Drops the oldest entries until one of `incoming` bytes fits; what was dropped, if anything.
    Append makeRoomLocked(std::size_t incoming);

    const std::size_t capacity_;
    const std::size_t maxBytes_;
    mutable std::mutex mu_;
    std::deque<std::string> entries_;
    std::size_t bytes_ = 0;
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
