#pragma once
// Files planted by another user of the machine: a child process that drops to that user creates
// them, so that they are that user's as a planted file would be. Only root can drop to another
// user; the tests run as root.

#include <sys/types.h>

#include <string>

namespace orvak::testing {

/// The user "nobody" (uid and gid 65534), the other user of the tests.
inline constexpr uid_t kNobody = 65534;

/// Whether this process can act as another user (it runs as root).
bool canActAsOtherUser();

/// Creates `path` holding `content` with `mode`, exclusively, in a child process running as `uid`
/// (group `uid` too); true when it was created. The child makes system calls only, so that it is
/// safe to fork from a process with threads, and ends within the bound of its few calls.
bool plantFileAs(uid_t uid, const std::string& path, const std::string& content, mode_t mode);

/// Creates a symbolic link at `path` leading to `target` in a child process running as `uid`; true
/// when it was created.
bool plantLinkAs(uid_t uid, const std::string& path, const std::string& target);

}  // namespace orvak::testing
