/*
 * Starts child programs through posix_spawn and turns their wait status into a form callers can
 * report. A start resolves the program through $PATH, checks the working directory, records what
 * the child must do with its descriptors and directory, sets its signal state, and builds its
 * arguments and environment. The parent keeps its ends of the pipes in the returned value, while
 * the child's ends are held only until the spawn is over. Each started child has to be waited for
 * once, blocking or by polling, to free its process entry.
 */
#include "sys/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "sys/os_error.h"
#include "sys/signals.h"

extern char** environ;

// posix_spawn_file_actions_addchdir_np: glibc 2.29+ and macOS 10.15+.
#if defined(__APPLE__) || \
    (defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29)))
#define ORVAK_HAVE_SPAWN_CHDIR 1
#else
#define ORVAK_HAVE_SPAWN_CHDIR 0
#endif

namespace orvak::sys {
namespace {

// Directories are excluded because they usually carry execute bits too; an empty program name, for
// one, would otherwise match the first $PATH directory. Any one of the three execute bits is
// enough.
bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && (info.st_mode & 0111) != 0;
}

// RAII wrappers for the spawn attribute objects.
class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        // Destroying an object whose init failed is undefined, hence the flag.
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool valid() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
    ~SpawnAttributes() {
        if (ok_) ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    bool valid() const { return ok_; }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
    bool ok_ = false;
};

// The child's environment: ours minus the removed and replaced names, plus the set ones.
std::vector<std::string> childEnvironment(const SpawnOptions& options) {
    auto dropped = [&](std::string_view entry) {
        // Only the part before '=' is compared, so removing HOME leaves HOMEPAGE=x in place. An
        // entry without '=' counts as a name in whole.
        const std::string_view name = entry.substr(0, entry.find('='));
        for (const auto& removed : options.unsetEnv) {
            if (name == removed) return true;
        }
        for (const auto& [key, value] : options.setEnv) {
            if (name == key) return true;
        }
        return false;
    };
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!dropped(*entry)) entries.emplace_back(*entry);
    }
    // Appended after the filter, so a name that is in both unsetEnv and setEnv ends up set.
    for (const auto& [key, value] : options.setEnv) {
        entries.push_back(key + "=" + value);
    }
    return entries;
}

// Builds the null-terminated array that posix_spawn expects. The pointers lead into `strings`,
// which must outlive the result and not be changed meanwhile.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Adds the file action for one output stream; `pipe` receives the parent's read end.
Result<void> setUpOutput(FileActions& actions, OutputMode mode, int target, UniqueFd& parentEnd,
                         UniqueFd& childEnd) {
    int rc = 0;
    switch (mode) {
        case OutputMode::Inherit:
#if defined(__APPLE__)
            // With POSIX_SPAWN_CLOEXEC_DEFAULT, set further down, even a standard stream is closed
            // in the child unless a file action names it.
            rc = ::posix_spawn_file_actions_addinherit_np(actions.get(), target);
#endif
            break;
        case OutputMode::Pipe: {
            auto pipe = makePipe();
            if (!pipe) return fail(pipe.error());
            parentEnd = std::move(pipe->read);
            childEnd = std::move(pipe->write);
            // Only recorded here and carried out in the child, so childEnd must stay open until
            // posix_spawn has returned.
            rc = ::posix_spawn_file_actions_adddup2(actions.get(), childEnd.get(), target);
            break;
        }
        case OutputMode::Null:
            rc =
                ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0);
            break;
        case OutputMode::Stdout:
            // Actions run in the order they were added. Standard output is set up before standard
            // error, so this copies its final target, such as the capture pipe.
            rc = ::posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, target);
            break;
    }
    // These functions return the error number instead of setting errno.
    if (rc != 0) return fail("posix_spawn_file_actions: {}", errnoText(rc));
    return ok();
}

}  // namespace

std::string ExitStatus::text() const {
    // Tested first because a signalled child has code -1, which is no exit status. Signal 9 gives
    // "signal: killed"; code 3 without a signal gives "exit status 3".
    if (signal != 0) {
        return "signal: " + signalName(signal) + (coreDumped ? " (core dumped)" : "");
    }
    return fmt::format("exit status {}", code);
}

Result<std::string> lookPath(const std::string& program) {
    // A name with a slash skips the search and is not checked here; if it cannot be run,
    // posix_spawn reports that.
    if (program.find('/') != std::string::npos) {
        return program;
    }
    const char* pathEnv = std::getenv("PATH");
    const std::string_view path = pathEnv != nullptr ? pathEnv : "";
    std::size_t start = 0;
    // `<=` lets an empty last element count: "/usr/bin:" has size 9, and the second round starts
    // at 9 and yields an empty directory. An unset PATH gets one such round.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string_view::npos) end = path.size();
        std::string dir(path.substr(start, end - start));
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + program;
        if (isExecutableFile(candidate)) {
            // A match in a relative directory ends the search with an error instead of moving on,
            // so a program in the current directory is neither run nor silently passed over for a
            // later one.
            if (dir.front() != '/') {
                return fail("exec: {}: cannot run executable found relative to current directory",
                            quote(program));
            }
            return candidate;
        }
        start = end + 1;
    }
    return fail("exec: {}: executable file not found in $PATH", quote(program));
}

Result<SpawnedProcess> spawnProcess(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const SpawnOptions& options) {
    auto resolved = lookPath(program);
    if (!resolved) return fail(resolved.error());

    // Checked up front so that the error names the directory; a failed chdir inside posix_spawn
    // would be reported against the program.
    if (!options.workingDirectory.empty()) {
        struct stat info {};
        if (::stat(options.workingDirectory.c_str(), &info) != 0) {
            return fail(pathError("chdir", options.workingDirectory, errno));
        }
        if (!S_ISDIR(info.st_mode)) {
            return fail(pathError("chdir", options.workingDirectory, ENOTDIR));
        }
    }

    FileActions actions;
    SpawnAttributes attributes;
    // The wrappers keep only whether init worked, so its failure is reported as lack of memory.
    if (!actions.valid() || !attributes.valid()) {
        return fail("posix_spawn: {}", errnoText(ENOMEM));
    }

    SpawnedProcess child;
    // These hold the child's ends until this function returns. They must close in the parent then,
    // or reading the child's output would never reach end of file.
    UniqueFd childStdin;
    UniqueFd childStdout;
    UniqueFd childStderr;
    int rc = 0;
    if (options.stdinMode == InputMode::Pipe) {
        auto pipe = makePipe();
        if (!pipe) return fail(pipe.error());
        child.stdinWrite = std::move(pipe->write);
        childStdin = std::move(pipe->read);
        rc = ::posix_spawn_file_actions_adddup2(actions.get(), childStdin.get(), STDIN_FILENO);
    } else if (options.stdinMode == InputMode::Descriptor) {
        if (options.stdinFd < 0) return fail("posix_spawn: {}", errnoText(EBADF));
        // Duplicated in the child only; the caller's descriptor stays open and remains the
        // caller's to close.
        rc = ::posix_spawn_file_actions_adddup2(actions.get(), options.stdinFd, STDIN_FILENO);
    } else {
        rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY,
                                                0);
    }
    if (rc != 0) return fail("posix_spawn_file_actions: {}", errnoText(rc));
    // Sending standard output to itself means leaving it as it is.
    const OutputMode stdoutMode =
        options.stdoutMode == OutputMode::Stdout ? OutputMode::Inherit : options.stdoutMode;
    if (auto r = setUpOutput(actions, stdoutMode, STDOUT_FILENO, child.stdoutRead, childStdout);
        !r) {
        return fail(r.error());
    }
    if (auto r =
            setUpOutput(actions, options.stderrMode, STDERR_FILENO, child.stderrRead, childStderr);
        !r) {
        return fail(r.error());
    }

    std::vector<std::string> argv;
    argv.reserve(args.size() + 5);
    std::string executable = *resolved;
    if (!options.workingDirectory.empty()) {
#if ORVAK_HAVE_SPAWN_CHDIR
        rc =
            ::posix_spawn_file_actions_addchdir_np(actions.get(), options.workingDirectory.c_str());
        if (rc != 0) return fail("posix_spawn_file_actions: {}", errnoText(rc));
#else
        // Without a chdir file action a small shell changes directory and then replaces itself
        // with the program; the directory and the arguments travel as separate words, never as
        // shell text.
        argv = {"sh", "-c", "cd -- \"$1\" && shift && exec \"$@\"", "sh", options.workingDirectory};
        // The second "sh" becomes $0 and the directory $1. After the shift, "$@" holds the program
        // and its arguments, which exec runs in place of the shell under the same pid.
        executable = "/bin/sh";
#endif
    }
    // argv[0] is the name as given, as a shell would pass it; the fallback shell gets the path.
    argv.push_back(argv.empty() ? program : *resolved);
    argv.insert(argv.end(), args.begin(), args.end());

    // A blocked signal stays blocked across exec, so the child gets an empty mask whatever the
    // calling thread had blocked.
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Exec resets caught signals by itself but keeps ignored ones ignored. Without this, a parent
    // ignoring SIGPIPE or SIGHUP would pass that on.
    for (const int signal : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) {
        sigaddset(&defaults, signal);
    }
    // An attribute takes effect only when its flag is set; the values alone are ignored.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
    // Only the descriptors named in the file actions reach the child.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    if (options.newProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a new group whose id is the child's own pid, so a signal sent to that
        // group also reaches descendants that stayed in it.
        if ((rc = ::posix_spawnattr_setpgroup(attributes.get(), 0)) != 0) {
            return fail("posix_spawnattr: {}", errnoText(rc));
        }
    }
    if ((rc = ::posix_spawnattr_setsigmask(attributes.get(), &emptyMask)) != 0 ||
        (rc = ::posix_spawnattr_setsigdefault(attributes.get(), &defaults)) != 0 ||
        (rc = ::posix_spawnattr_setflags(attributes.get(), flags)) != 0) {
        return fail("posix_spawnattr: {}", errnoText(rc));
    }

    // Both string lists must be complete before pointers() runs, since a later insertion could
    // move the strings.
    auto environment = childEnvironment(options);
    auto argvPointers = pointers(argv);
    auto envPointers = pointers(environment);
    rc = ::posix_spawn(&child.pid, executable.c_str(), actions.get(), attributes.get(),
                       argvPointers.data(), envPointers.data());
    // The result is the error number itself. Returning here drops `child`, and the parent's pipe
    // ends close with it.
    if (rc != 0) {
        return fail(pathError("fork/exec", *resolved, rc));
    }
    return child;
}

ExitStatus decodeWaitStatus(int status) {
    ExitStatus result;
    // The exit code is meaningful only after a normal exit, so a signalled child gets -1 and can
    // never pass for status 0.
    if (WIFSIGNALED(status)) {
        result.code = -1;
        result.signal = WTERMSIG(status);
#ifdef WCOREDUMP
        result.coreDumped = WCOREDUMP(status);
#endif
    } else if (WIFEXITED(status)) {
        result.code = WEXITSTATUS(status);
    } else {
        // Neither exited nor signalled: -1 with signal 0 keeps this from looking like success.
        result.code = -1;
    }
    return result;
}

Result<ExitStatus> waitProcess(pid_t pid) {
    int status = 0;
    // Blocks until the child ends and reaps it. EINTR just means a signal arrived, so the wait
    // resumes. After success the system may reuse the pid, so it must not be waited for or
    // signalled again.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail("wait: {}", errnoText(errno));
    }
    return decodeWaitStatus(status);
}

Result<std::optional<ExitStatus>> tryWaitProcess(pid_t pid) {
    int status = 0;
    pid_t rc;
    while ((rc = ::waitpid(pid, &status, WNOHANG)) < 0) {
        if (errno != EINTR) return fail("wait: {}", errnoText(errno));
    }
    // With WNOHANG, 0 means the child is still running. The empty optional says so and is no
    // error; a filled one means the child has now been reaped.
    if (rc == 0) return std::optional<ExitStatus>();
    return std::optional<ExitStatus>(decodeWaitStatus(status));
}

}  // namespace orvak::sys
