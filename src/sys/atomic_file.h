#pragma once
// Atomic replacement of a file through a temporary file of an unpredictable name beside it, so that
// nothing another user plants in a shared directory, under any name, can stop a save or be written
// through.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sys/unique_fd.h"

namespace orvak::sys {

/// The replacement of one file: a temporary file created exclusively beside the target under a
/// random name (mkstemp: mode 0600 less the umask; never an existing file or a link), written,
/// synced and closed (finish), then renamed over the target, after which the directory is synced
/// (replaceTarget). Until replaceTarget succeeds, destroying the object removes the temporary file
/// and leaves the target untouched. A symbolic link at the target is replaced, never written
/// through.
class AtomicFile {
public:
    /// Creates the temporary file beside `target` ("<target>.tmp-XXXXXX"); fails with "open
    /// <target>: <reason>".
    static Result<AtomicFile> create(const std::string& target);

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&& other) noexcept;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    /// Removes the temporary file unless it has replaced the target.
    ~AtomicFile();

    /// Appends `data` to the temporary file.
    Result<void> write(std::string_view data);
    /// Gives the temporary file exactly `mode` (not reduced by the umask).
    Result<void> setMode(mode_t mode);
    /// Syncs the temporary file's content to disk and closes it.
    Result<void> finish();
    /// Renames the finished temporary file over the target ("rename <temporary> <target>:
    /// <reason>" on failure) and syncs the directory, so that the rename itself is durable.
    Result<void> replaceTarget();

    /// The temporary file's path.
    const std::string& temporaryPath() const noexcept { return temporary_; }

private:
    AtomicFile(std::string target, std::string temporary, UniqueFd fd);
    void removeTemporary() noexcept;

    std::string target_;
    std::string temporary_;  // empty once renamed or removed
    UniqueFd fd_;
};

/// Removes what earlier AtomicFiles of `target` left behind when their process ended before
/// cleaning up (a crash): entries beside `target` named "<target>.tmp-" and six letters or digits
/// (the names AtomicFile::create makes) that are regular files owned by the effective user.
/// Anything else, a link or another user's file at such a name included, is left alone; entries
/// that cannot be examined or removed are skipped. Returns the paths removed.
std::vector<std::string> removeLeftoverTemporaries(const std::string& target);

/// Replaces `path` with `data` through an AtomicFile. An existing file keeps its permission bits; a
/// new one gets `mode` exactly (not reduced by the umask). On any failure the temporary file is
/// removed and `path` is untouched.
Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace orvak::sys
