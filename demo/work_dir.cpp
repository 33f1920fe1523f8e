/*
 * Creates a uniquely named temporary directory and deletes it with the object that holds its path.
 */
#include "demo/work_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace orvak::demo {

Result<std::unique_ptr<WorkDir>> WorkDir::create() {
    const char* tmp = std::getenv("TMPDIR");
    // A relative TMPDIR is passed over, which keeps path() absolute.
    std::string base = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string pattern = base + "/orvak-demo-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated buffer.
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        return fail("creating a work directory in {}: {}", base, std::strerror(errno));
    }
    return std::make_unique<WorkDir>(std::string(buffer.data()));
}

WorkDir::~WorkDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace orvak::demo
