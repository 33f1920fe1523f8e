#pragma once
// A file size limit for the test process, to make a full disk on demand: a write past the limit
// writes what fits and then fails with EFBIG, as a write to a full file system fails with ENOSPC.

#include <sys/resource.h>

#include <csignal>
#include <stdexcept>

namespace orvak::testing {

/// Limits every file this process writes to `bytes` (RLIMIT_FSIZE) while alive, with SIGXFSZ
/// ignored so that the write fails instead of ending the process; the previous limit and handler
/// come back when destroyed. Throws std::runtime_error when the limit cannot be set.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        if (::getrlimit(RLIMIT_FSIZE, &previous_) != 0) {
            throw std::runtime_error("cannot read the file size limit");
        }
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        set(bytes);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    /// Moves the limit to `bytes`.
    void set(rlim_t bytes) {
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            throw std::runtime_error("cannot set the file size limit");
        }
    }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = SIG_DFL;
};

}  // namespace orvak::testing
