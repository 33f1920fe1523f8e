#include "base/build_info.h"

#include <fmt/format.h>

// Set for this file alone by the build (CMakeLists.txt), so that a new commit recompiles nothing
// else.
#ifndef ORVAK_BUILD_VERSION
#define ORVAK_BUILD_VERSION "unknown"
#endif
#ifndef ORVAK_BUILD_COMMIT
#define ORVAK_BUILD_COMMIT "unknown"
#endif
#ifndef ORVAK_BUILD_TYPE
#define ORVAK_BUILD_TYPE "default"
#endif

namespace orvak {

std::string_view buildVersion() { return ORVAK_BUILD_VERSION; }

std::string_view buildCommit() { return ORVAK_BUILD_COMMIT; }

std::string_view buildType() {
    constexpr std::string_view type = ORVAK_BUILD_TYPE;
    return type.empty() ? std::string_view("default") : type;
}

std::string versionLine(std::string_view program) {
    return fmt::format("{} {} (commit {}, {} build)", program, buildVersion(), buildCommit(),
                       buildType());
}

}  // namespace orvak
