#pragma once
// A private temporary directory for one test, removed with everything in it when the object dies.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace orvak::testing {

/// A fresh directory made with mkdtemp under /tmp; removed recursively on destruction.
/// Failures to create or write throw std::runtime_error (the test then fails with that message).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;

    /// Absolute path of the directory, without a trailing slash.
    const std::string& path() const noexcept { return path_; }

    /// The absolute path of `relative` inside the directory (nothing is created).
    std::string file(std::string_view relative) const;

    /// Writes `content` to `relative` (parent directories created, file replaced) with `mode`;
    /// returns its absolute path.
    std::string writeFile(std::string_view relative, std::string_view content,
                          mode_t mode = 0644) const;

    /// The whole content of `relative`; throws when it cannot be read.
    std::string readFile(std::string_view relative) const;

private:
    std::string path_;
};

}  // namespace orvak::testing
