/*
 * Turns the dispatcher's state into indented JSON text and back, and reads and writes that text on
 * disk. Encoding works in pieces: encodeSlots and encodeQueued return text already indented for
 * its place, and assembleState joins it with the deliveries and acknowledgements, while
 * encodeState does all of this for one state. Decoding goes section by section and stops at the
 * first wrong value, so a caller gets a whole state or an error. On disk, readStateFile checks the
 * descriptor it opened before reading from it, and writeStateFile replaces the target only once
 * the new file is finished.
 */
#include "dispatcher/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

#include "base/json.h"
#include "dispatcher/slot.h"
#include "sys/atomic_file.h"
#include "sys/os_error.h"
#include "sys/private_file.h"
#include "sys/unique_fd.h"

namespace orvak::dispatcher {

namespace {

// A request's record in the state file: its listing form and its id.
nlohmann::ordered_json stateRecord(const QueuedWork& work) {
    nlohmann::ordered_json out = toJson(work);
    // An empty id is left out, as for a request rebuilt from an assignment, so the record shows no
    // id rather than a blank one.
    if (!work.ID.empty()) out["id"] = work.ID;
    return out;
}

nlohmann::ordered_json toJson(const PersistedSlot& slot) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    appendAssignment(out, slot);
    if (slot.Request) out["request"] = stateRecord(*slot.Request);
    return out;
}

Result<PersistedSlot> persistedSlotFromJson(const nlohmann::json& value) {
    PersistedSlot slot;
    // A null entry counts as a slot with default values, not as an error.
    if (value.is_null()) return slot;
    if (!value.is_object())
        return fail(json::typeError(value, "slots", "dispatcher.persistedSlot"));
    // Each and_then runs only if the field before it was read, so the first bad field ends the
    // chain and its error is the one returned.
    auto result =
        json::readField(value, "status", slot.Status)
            .and_then([&] { return json::readField(value, "assigned_issue", slot.AssignedIssue); })
            .and_then([&] { return json::readField(value, "assigned_repo", slot.AssignedRepo); })
            .and_then([&] { return json::readField(value, "assigned_at", slot.AssignedAt); })
            .and_then([&] { return json::readField(value, "opened_pr", slot.OpenedPR); })
            .and_then([&] { return json::readField(value, "last_seen", slot.LastSeen); });
    if (!result) return fail(result.error());
    // A missing or null request leaves Request empty, so files without this key still load.
    if (const nlohmann::json* request = json::findField(value, "request");
        request != nullptr && !request->is_null()) {
        auto work = queuedWorkFromJson(*request);
        if (!work) return fail(work.error());
        slot.Request = std::move(*work);
    }
    return slot;
}

nlohmann::ordered_json toJson(const PendingAck& ack) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["slot"] = ack.Slot;
    out["repo"] = ack.Repo;
    out["issue"] = ack.Issue;
    // Stored by name and not by number, so reordering the enumerators does not change what a saved
    // file means.
    out["kind"] = std::string(commentKindName(ack.Kind));
    out["at"] = formatRfc3339Nano(ack.At);
    out["body"] = ack.Body;
    return out;
}

Result<PendingAck> pendingAckFromJson(const nlohmann::json& value) {
    if (!value.is_object()) return fail(json::typeError(value, "acks", "dispatcher.pendingAck"));
    PendingAck ack;
    std::string kind;
    auto result = json::readField(value, "slot", ack.Slot)
                      .and_then([&] { return json::readField(value, "repo", ack.Repo); })
                      .and_then([&] { return json::readField(value, "issue", ack.Issue); })
                      .and_then([&] { return json::readField(value, "kind", kind); })
                      .and_then([&] { return json::readField(value, "at", ack.At); })
                      .and_then([&] { return json::readField(value, "body", ack.Body); });
    if (!result) return fail(result.error());
    const auto named = commentKindNamed(kind);
    // An unknown name fails the decoding; without this the acknowledgement would keep the default
    // kind, PickedUp, and be posted as something it is not.
    if (!named)
        return fail("state file: acks: unknown comment kind {}", json::write(nlohmann::json(kind)));
    ack.Kind = *named;
    return ack;
}

// `text` with `prefix` after each line break: an indented value moved to a deeper level. Line
// breaks occur only between tokens (a string's own are escaped).
std::string indentLines(const std::string& text, std::string_view prefix) {
    // The first line gets no prefix because the caller has already placed it, after a key or after
    // its own indentation. With a prefix of four spaces, a closing brace at column 0 moves to
    // column 4 and a member at column 2 to column 6.
    std::string out;
    // The extra eighth is an estimate of the added prefixes; the string grows if that is too
    // little.
    out.reserve(text.size() + text.size() / 8);
    std::size_t start = 0;
    // Each pass copies one line with its break and then adds the prefix. The rest after the last
    // break is appended below, so text without a break comes out unchanged.
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        out.append(text, start, end + 1 - start);
        out.append(prefix);
    }
    out.append(text, start, std::string::npos);
    return out;
}

}  // namespace

std::string encodeSlots(const std::map<std::string, PersistedSlot>& slots) {
    // Written member by member, as json::writeIndented lays an object out one level down: one
    // ordered object of all slots would look each name up among the others (a linear search per
    // member), most of a save's time at a thousand slots.
    if (slots.empty()) return "{}";
    // Members sit at four spaces and the closing brace at two, because the object is itself a
    // member of the top-level object. The map is sorted by name, so equal slots give equal text.
    std::string out = "{";
    bool first = true;
    for (const auto& [name, slot] : slots) {
        out += first ? "\n    " : ",\n    ";
        first = false;
        // The name goes through the JSON writer to be quoted and escaped.
        out += json::write(nlohmann::json(name));
        out += ": ";
        out += indentLines(json::writeIndented(toJson(slot)), "    ");
    }
    out += "\n  }";
    return out;
}

std::string encodeQueued(const QueuedWork& work) {
    return indentLines(json::writeIndented(stateRecord(work)), "    ");
}

std::string assembleState(std::string_view slots, const std::vector<std::string_view>& queued,
                          const std::vector<std::string>& deliveries,
                          const std::vector<PendingAck>& acks) {
    // An estimate that avoids regrowth while large queues are joined. The separator before a
    // record is at most six characters (comma, line break, four spaces), and the fixed text around
    // slots and queue takes 33 of the 40. Deliveries and acknowledgements are not counted, so they
    // may make the string grow.
    std::size_t size = slots.size() + 40;
    for (std::string_view item : queued) size += item.size() + 6;
    std::string out;
    out.reserve(size);
    out += "{\n  \"slots\": ";
    out += slots;
    out += ",\n  \"queue\": ";
    if (queued.empty()) {
        out += "null";
    } else {
        out += '[';
        for (std::size_t i = 0; i < queued.size(); ++i) {
            out += i == 0 ? "\n    " : ",\n    ";
            // Records are pasted in as they are, so each must already be laid out by encodeQueued
            // for this depth.
            out += queued[i];
        }
        out += "\n  ]";
    }
    if (!deliveries.empty()) {
        out += ",\n  \"deliveries\": [";
        for (std::size_t i = 0; i < deliveries.size(); ++i) {
            out += i == 0 ? "\n    " : ",\n    ";
            out += json::write(nlohmann::json(deliveries[i]));
        }
        out += "\n  ]";
    }
    if (!acks.empty()) {
        out += ",\n  \"acks\": [";
        for (std::size_t i = 0; i < acks.size(); ++i) {
            out += i == 0 ? "\n    " : ",\n    ";
            out += indentLines(json::writeIndented(toJson(acks[i])), "    ");
        }
        out += "\n  ]";
    }
    out += "\n}";
    return out;
}

std::string encodeState(const DispatcherState& state) {
    // The views passed to assembleState point into these strings, so the vector must live until
    // that call returns.
    std::vector<std::string> records;
    records.reserve(state.Queue.size());
    for (const QueuedWork& work : state.Queue) records.push_back(encodeQueued(work));
    return assembleState(encodeSlots(state.Slots),
                         std::vector<std::string_view>(records.begin(), records.end()),
                         state.Deliveries, state.Acks);
}

Result<DispatcherState> decodeState(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return fail(doc.error());
    DispatcherState state;
    // A document that is just null decodes to an empty state.
    if (doc->is_null()) return state;
    if (!doc->is_object()) {
        return fail("json: cannot unmarshal {} into Go value of type dispatcher.dispatcherState",
                    json::kindName(*doc));
    }
    // A section that is missing or null stays empty, here and for the three below. This matches
    // assembleState, which writes null for an empty queue and leaves out empty deliveries and
    // acks.
    if (const nlohmann::json* slots = json::findField(*doc, "slots"); slots && !slots->is_null()) {
        if (!slots->is_object()) {
            return fail(json::typeError(*slots, "slots", "map[string]dispatcher.persistedSlot"));
        }
        for (const auto& [name, value] : slots->items()) {
            auto slot = persistedSlotFromJson(value);
            if (!slot) return fail(slot.error());
            state.Slots[name] = std::move(*slot);
        }
    }
    if (const nlohmann::json* queue = json::findField(*doc, "queue"); queue && !queue->is_null()) {
        if (!queue->is_array())
            return fail(json::typeError(*queue, "queue", "[]dispatcher.queuedWork"));
        for (const nlohmann::json& value : *queue) {
            auto work = queuedWorkFromJson(value);
            if (!work) return fail(work.error());
            state.Queue.push_back(std::move(*work));
        }
    }
    if (const nlohmann::json* deliveries = json::findField(*doc, "deliveries");
        deliveries && !deliveries->is_null()) {
        if (!deliveries->is_array())
            return fail(json::typeError(*deliveries, "deliveries", "[]string"));
        for (const nlohmann::json& id : *deliveries) {
            // Tested first because get<std::string>() throws on another type, while a wrong type
            // here is to be returned as an error.
            if (!id.is_string()) return fail(json::typeError(id, "deliveries", "string"));
            state.Deliveries.push_back(id.get<std::string>());
        }
    }
    if (const nlohmann::json* acks = json::findField(*doc, "acks"); acks && !acks->is_null()) {
        if (!acks->is_array())
            return fail(json::typeError(*acks, "acks", "[]dispatcher.pendingAck"));
        for (const nlohmann::json& value : *acks) {
            auto ack = pendingAckFromJson(value);
            if (!ack) return fail(ack.error());
            state.Acks.push_back(std::move(*ack));
        }
    }
    return state;
}

Result<void> checkStateFile(const std::string& path) {
    struct stat info {};
    // lstat looks at a symbolic link itself and not at its target, so the check can see that the
    // path is a link. The result describes the path at this moment; readStateFile repeats the
    // check on the file it has opened.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return ok();
        return fail(sys::pathError("lstat", path, errno));
    }
    return sys::checkPrivateFile(path, info, sys::PrivateFileAccess::OthersMayRead);
}

tl::expected<std::string, StateReadError> readStateFile(const std::string& path,
                                                        std::size_t limit) {
    const auto failed = [](StateReadFailure kind, Error error) {
        return tl::unexpected(StateReadError{kind, std::move(error)});
    };
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from waiting for
    // a writer when the path is a FIFO. O_CLOEXEC closes the descriptor in programs started
    // meanwhile.
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // Saved at once, since later calls may overwrite errno.
        const int error = errno;
        if (error == ENOENT)
            return failed(StateReadFailure::Missing, sys::pathError("open", path, error));
        if (error == ELOOP) {
            return failed(StateReadFailure::Refused,
                          Error(fmt::format("{} is a symbolic link", path)));
        }
        return failed(StateReadFailure::Unreadable, sys::pathError("open", path, error));
    }
    struct stat info {};
    // Taken from the descriptor, so the checks below concern the very file that is read, even if
    // the path is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0) {
        return failed(StateReadFailure::Unreadable, sys::pathError("stat", path, errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return failed(StateReadFailure::Unreadable,
                      Error(fmt::format("read {}: not a regular file", path)));
    }
    if (auto checked = sys::checkPrivateFile(path, info, sys::PrivateFileAccess::OthersMayRead);
        !checked) {
        return failed(StateReadFailure::Refused, checked.error());
    }
    const auto tooLarge = [&] {
        return failed(StateReadFailure::TooLarge,
                      Error(fmt::format("read {}: file larger than {} bytes", path, limit)));
    };
    // Refused before memory is reserved for it. With a limit of 100, a file of 100 bytes is read
    // and one of 101 is not.
    if (static_cast<std::uint64_t>(info.st_size) > limit) return tooLarge();
    std::string content;
    content.reserve(static_cast<std::size_t>(info.st_size));
    std::string buffer(std::size_t{64} * 1024, '\0');
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is tried again.
            if (errno == EINTR) continue;
            return failed(StateReadFailure::Unreadable, sys::pathError("read", path, errno));
        }
        if (n == 0) break;
        content.append(buffer.data(), static_cast<std::size_t>(n));
        // The size is tested after each chunk, so content passes the limit by no more than one 64
        // KiB buffer before the read is given up.
        if (content.size() > limit) return tooLarge();  // it grew while being read
    }
    return content;
}

tl::expected<void, StateWriteError> writeStateFile(const std::string& path, std::string_view data) {
    const auto failedAt = [](StateWriteStep step, Error error) {
        return tl::unexpected(StateWriteError{step, std::move(error)});
    };
    auto file = sys::AtomicFile::create(path);
    if (!file) return failedAt(StateWriteStep::Write, file.error());
    // Creating, writing and finishing all count as the Write step. Until replaceTarget runs,
    // `path` still holds its earlier content, so a failure here leaves the last saved state in
    // place.
    if (auto written = file->write(data).and_then([&] { return file->finish(); }); !written) {
        return failedAt(StateWriteStep::Write, written.error());
    }
    if (auto replaced = file->replaceTarget(); !replaced) {
        return failedAt(StateWriteStep::Rename, replaced.error());
    }
    return {};
}

}  // namespace orvak::dispatcher
