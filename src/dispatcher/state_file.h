#pragma once
// The state file: its document (slots and queue) and the way it is written to disk.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/rfc3339.h"
#include "dispatcher/comment_failures.h"
#include "dispatcher/event.h"

namespace orvak::dispatcher {

/// The saved part of a slot's state.
struct PersistedSlot {
    std::string Status;
    int64_t AssignedIssue = 0;
    std::string AssignedRepo;
    Time AssignedAt;
    int64_t OpenedPR = 0;
    /// When the slot's listener last answered (key "last_seen", left out when zero).
    Time LastSeen;
    /// The request of a busy slot's assignment (key "request", left out when none).
    std::optional<QueuedWork> Request;

    friend bool operator==(const PersistedSlot&, const PersistedSlot&) = default;
};

/// An acknowledgement stored with the change it acknowledges and removed once posted, so that
/// one a crash kept from being posted is posted after the restart.
struct PendingAck {
    /// The slot whose token posts it ("" for the dispatcher's own).
    std::string Slot;
    /// The issue (or pull request) it goes on: "owner/name" and number.
    std::string Repo;
    int64_t Issue = 0;
    /// The comment's text.
    std::string Body;
    CommentKind Kind = CommentKind::PickedUp;
    /// When it was stored, by the dispatcher's clock.
    Time At;

    friend bool operator==(const PendingAck&, const PendingAck&) = default;
};

/// The whole state file: every configured slot by name, the queue oldest first, the forge
/// deliveries acted on, oldest first (key "deliveries", left out when none), and the
/// acknowledgements not yet posted (key "acks", left out when none).
struct DispatcherState {
    std::map<std::string, PersistedSlot> Slots;
    std::vector<QueuedWork> Queue;
    std::vector<std::string> Deliveries;
    std::vector<PendingAck> Acks;

    friend bool operator==(const DispatcherState&, const DispatcherState&) = default;
};

/// The indented text of the state file (two spaces per level, "queue": null when empty, no
/// trailing newline).
std::string encodeState(const DispatcherState& state);

/// The state file's "slots" member value, laid out at its depth in the file.
std::string encodeSlots(const std::map<std::string, PersistedSlot>& slots);

/// One queued request's record laid out at its depth in the file (without the indentation of its
/// first line), so that records can be encoded once and reused by every save.
std::string encodeQueued(const QueuedWork& work);

/// The state file's text from its parts: encodeSlots, the encodeQueued records, oldest first, the
/// delivery ids and the pending acknowledgements. Equals encodeState of the same state.
std::string assembleState(std::string_view slots, const std::vector<std::string_view>& queued,
                          const std::vector<std::string>& deliveries = {},
                          const std::vector<PendingAck>& acks = {});

/// Reads a state file's text; keys are matched without regard to case, a wrong type fails.
Result<DispatcherState> decodeState(std::string_view text);

/// Where writing the state file failed.
enum class StateWriteStep { Write, Rename };

/// An error of writeStateFile and the step it happened in.
struct StateWriteError {
    StateWriteStep step;
    Error error;
};

/// Writes `data` to a temporary file of a random name created exclusively beside `path` (mode 0600
/// less the umask; sys::AtomicFile, so that nothing planted in a shared directory stops the save or
/// is followed), syncs it and renames it over `path`; a failed write removes the temporary file.
tl::expected<void, StateWriteError> writeStateFile(const std::string& path, std::string_view data);

}  // namespace orvak::dispatcher

namespace orvak::dispatcher {

/// Why readStateFile failed.
enum class StateReadFailure {
    /// There is no state file.
    Missing,
    /// A symbolic link, a file of another user, or one group or others may write: never read,
    /// moved or written over.
    Refused,
    /// Larger than the read bound.
    TooLarge,
    /// Not a regular file, or reading failed.
    Unreadable,
};

/// An error of readStateFile and what kind it is.
struct StateReadError {
    StateReadFailure kind;
    Error error;
};

/// Why an existing state file at `path` must not be used (sys::checkPrivateFile, group and others
/// may read it): a symbolic link, owned by another user than the effective one, or writable by
/// group or others; ok when there is none.
Result<void> checkStateFile(const std::string& path);

/// The state file's text: opened without following a symbolic link or blocking, checked as
/// checkStateFile does, and read only when it is a regular file of at most `limit` bytes.
tl::expected<std::string, StateReadError> readStateFile(const std::string& path, std::size_t limit);

/// Writes the state file's text to a path: writeStateFile, or a stand-in in tests.
using StateWriter =
    std::function<tl::expected<void, StateWriteError>(const std::string&, std::string_view)>;

}  // namespace orvak::dispatcher
