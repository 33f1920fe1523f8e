/*
 * Keeps a bounded set of request ids in memory and, when opened on a path, in a file with one id
 * per line. order_ holds the ids by age and known_ answers lookups, so both must change together.
 * remember writes to the file before it changes memory, forget undoes only the newest id, and
 * compact rewrites the file from memory. fileLines_ counts the lines on disk, including those
 * whose ids have been dropped, and decides when to compact.
 */
#include "agent/request_id_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/wakeup_output.h"
#include "sys/atomic_file.h"
#include "sys/files.h"
#include "sys/os_error.h"
#include "sys/private_file.h"

namespace orvak::agent {
namespace {

// A file of at most twice the capacity in lines of at most 129 bytes is all that is ever written.
constexpr std::size_t kMaxLineBytes = 129;

// O_APPEND puts each write at the current end of the file, which still holds after forget has
// shortened it. O_RDWR is needed because forget reads the tail back through the same descriptor.
Result<sys::UniqueFd> openIdFile(const std::string& path) {
    sys::UniqueFd fd(
        ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(sys::pathError("open", path, errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(sys::pathError("stat", path, errno));
    if (!S_ISREG(info.st_mode)) return fail("open {}: not a regular file", path);
    auto checked = sys::checkPrivateFile(path, info, sys::PrivateFileAccess::OthersMayRead);
    if (!checked) return fail(checked.error());
    return fd;
}

}  // namespace

bool validRequestId(std::string_view id) {
    if (id.empty() || id.size() > kMaxLineBytes - 1) return false;
    for (const char c : id) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!allowed) return false;
    }
    return true;
}

// A capacity of 0 is raised to 1; with 0, add would drop each new id at once.
RequestIdMemory::RequestIdMemory(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

Result<RequestIdMemory> RequestIdMemory::open(const std::string& path, std::size_t capacity) {
    RequestIdMemory memory(capacity);
    memory.path_ = path;
    auto fd = openIdFile(path);
    if (!fd) return fail(fd.error());
    // For the default capacity of 10000 the limit is 2 * 10000 * 129 + 129 = 2580129 bytes, which
    // leaves one longest line to spare.
    auto text = sys::readRegularFile(path, 2 * memory.capacity_ * kMaxLineBytes + kMaxLineBytes);
    if (!text) return fail(text.error());
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        const std::string line = text->substr(start, end - start);
        if (validRequestId(line)) memory.add(line);
        // Skipped lines count too, because they take up room in the file until it is compacted.
        ++memory.fileLines_;
        start = end + 1;
    }
    memory.file_ = std::move(*fd);
    // A line cut short by a crash is followed by a line break, so that the next id stands alone.
    if (!text->empty() && text->back() != '\n') {
        if (auto ended = writeAll(memory.file_.get(), "\n"); !ended) return fail(ended.error());
    }
    if (memory.fileLines_ >= 2 * memory.capacity_) {
        if (auto compacted = memory.compact(); !compacted) return fail(compacted.error());
    }
    return memory;
}

Result<void> RequestIdMemory::remember(const std::string& id) {
    if (contains(id)) return ok();
    if (file_) {
        if (auto written = appendWhole(file_.get(), id + "\n", true); !written) {
            return fail(written.error().wrap("remembering request id: {}"));
        }
        ++fileLines_;
    }
    add(id);
    if (file_ && fileLines_ >= 2 * capacity_) return compact();
    return ok();
}

Result<void> RequestIdMemory::forget(const std::string& id) {
    if (order_.empty() || order_.back() != id) return ok();
    order_.pop_back();
    known_.erase(id);
    if (!file_) return ok();
    // The id's line ends the file, whether remember appended it or compacted the file after it.
    const std::string line = id + "\n";
    struct stat info {};
    if (::fstat(file_.get(), &info) != 0) return fail(sys::pathError("stat", path_, errno));
    const auto size = static_cast<std::size_t>(info.st_size);
    std::string tail(line.size(), '\0');
    // The tail must match before anything is cut: for the id "ab" the last three bytes have to be
    // "ab" and a line break, or the file keeps its length.
    if (size < line.size() ||
        ::pread(file_.get(), tail.data(), tail.size(), static_cast<off_t>(size - line.size())) !=
            static_cast<ssize_t>(tail.size()) ||
        tail != line) {
        return fail("forgetting request id {}: {} does not end with it", id, path_);
    }
    if (::ftruncate(file_.get(), static_cast<off_t>(size - line.size())) != 0 ||
        ::fdatasync(file_.get()) != 0) {
        return fail(sys::pathError("forgetting request id in", path_, errno));
    }
    --fileLines_;
    return ok();
}

// A duplicate changes nothing, not even its place in the order. With capacity 2, adding a, b, a, c
// leaves b and c, as the repeated a keeps its old age.
void RequestIdMemory::add(const std::string& id) {
    if (known_.insert(id).second) order_.push_back(id);
    while (order_.size() > capacity_) {
        known_.erase(order_.front());
        order_.pop_front();
    }
}

Result<void> RequestIdMemory::compact() {
    std::string text;
    text.reserve(order_.size() * 33);
    for (const std::string& id : order_) {
        text += id;
        text += '\n';
    }
    if (auto written = sys::writeFileAtomic(path_, text, 0600); !written) {
        return fail(written.error().wrap("rewriting request ids: {}"));
    }
    // The rewrite puts a new file at the path, while the old descriptor still refers to the
    // replaced one, so later appends would miss the file without this reopening.
    auto reopened = openIdFile(path_);
    if (!reopened) return fail(reopened.error());
    file_ = std::move(*reopened);
    fileLines_ = order_.size();
    return ok();
}

}  // namespace orvak::agent
