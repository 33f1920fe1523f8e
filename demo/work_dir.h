#pragma once
// The demo's temporary working directory, removed with everything in it when the demo ends.

#include <memory>
#include <string>

#include "base/result.h"

namespace orvak::demo {

/// A fresh directory "orvak-demo-XXXXXX" under $TMPDIR (else /tmp), mode 0700.
class WorkDir {
public:
    /// Creates the directory.
    static Result<std::unique_ptr<WorkDir>> create();

    explicit WorkDir(std::string path) : path_(std::move(path)) {}
    /// Removes the directory and its contents.
    ~WorkDir();
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    /// Its absolute path.
    const std::string& path() const noexcept { return path_; }
    /// The path of `name` inside it.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace orvak::demo
