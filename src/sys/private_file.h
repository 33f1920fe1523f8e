#pragma once
// The owner and mode checks of files that hold what only this process's user may see or change:
// state files, logs, keys and tokens.

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "base/result.h"

namespace orvak::sys {

/// Who besides its owner may use a private file.
enum class PrivateFileAccess {
    /// Group and others may read it, never write it (state files, logs, request ids).
    OthersMayRead,
    /// Nobody but its owner may read or write it (keys and tokens).
    OwnerOnly,
};

/// Whether `path` names a file straight in systemd's credentials directory ($CREDENTIALS_DIRECTORY,
/// when set and not empty), where the service manager put it for this service alone.
bool inCredentialsDirectory(const std::string& path);

/// Whether the file at `path`, described by `info` (its lstat or fstat), may be used: refused when
/// it is a symbolic link, owned by another user than the effective one (root included: a file
/// another user gave root is refused too), or open to group or others beyond `access`. The error
/// names the path, its owner or mode and what is wrong ("P is owned by uid 65534, not by this user
/// (uid 0)", "P is writable by group or others (mode 0660)", "P is readable or writable by group or
/// others (mode 0644)", "P is a symbolic link").
Result<void> checkPrivateFile(const std::string& path, const struct stat& info,
                              PrivateFileAccess access);

/// The content of a regular file of at most `limit` bytes that only its owner may use: opened
/// without blocking (a symbolic link is followed and the file it leads to is what is checked), and
/// checked with checkPrivateFile (OwnerOnly) before anything is read. A file straight in systemd's
/// credentials directory
/// ($CREDENTIALS_DIRECTORY) was put there by the service manager for this service alone and may
/// belong to root with read access granted by an access list (which shows as group bits): it is
/// refused only when group or others may write it. Fails with "open P: ...", "read P: not a
/// regular file", "read P: file larger than N bytes" or the check's error.
Result<std::string> readPrivateFile(const std::string& path, std::size_t limit);

}  // namespace orvak::sys
