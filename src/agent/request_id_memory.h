#pragma once
// The dispatch request ids a listener has announced, remembered across its restarts, so that a
// dispatch message sent again (after a slot call that ran out of time, or a dispatcher restart)
// is not written as a second WAKEUP line.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/result.h"
#include "sys/unique_fd.h"

namespace orvak::agent {

/// How many request ids a listener remembers by default.
inline constexpr std::size_t kDefaultRememberedIds = 10000;

/// Whether `id` may be a request id: 1 to 128 characters of letters, digits, '-', '_' and '.'.
bool validRequestId(std::string_view id);

/// The last `capacity` request ids, oldest forgotten first. With a file, every id is appended to
/// it (one a line, synced) before remember returns, and the file is rewritten with the ids still
/// remembered once it holds twice as many lines. The file is created with mode 0600, opened
/// without following a symbolic link and refused when another user owns it or group or others may
/// write it. Not thread-safe: the listener serialises its calls.
class RequestIdMemory {
public:
    /// Memory only.
    explicit RequestIdMemory(std::size_t capacity = kDefaultRememberedIds);
    /// Reads the ids `path` holds (created when missing); lines that are not request ids are
    /// skipped.
    static Result<RequestIdMemory> open(const std::string& path,
                                        std::size_t capacity = kDefaultRememberedIds);

    RequestIdMemory(RequestIdMemory&&) noexcept = default;
    RequestIdMemory& operator=(RequestIdMemory&&) noexcept = default;

    /// Whether `id` is remembered.
    bool contains(const std::string& id) const { return known_.contains(id); }
    /// Remembers `id` (a valid request id); fails, remembering nothing and leaving the file as it
    /// was, when the file cannot be written and synced.
    Result<void> remember(const std::string& id);
    /// Takes back `id` when it is the one the last remember added (otherwise does nothing): it is
    /// forgotten and its line is cut from the end of the file, synced. An id that remember let go
    /// to stay within the capacity stays forgotten. Fails when the file cannot be cut back; the id
    /// is forgotten until the next open all the same.
    Result<void> forget(const std::string& id);
    /// How many ids are remembered.
    std::size_t size() const { return order_.size(); }

private:
    void add(const std::string& id);
    Result<void> compact();

    std::size_t capacity_;
    std::string path_;
    sys::UniqueFd file_;
    std::size_t fileLines_ = 0;
    std::deque<std::string> order_;
    std::unordered_set<std::string> known_;
};

}  // namespace orvak::agent
