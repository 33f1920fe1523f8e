#pragma once
// Task logs read straight from the log store inside the Forgejo pod: `kubectl exec … cat` of the
// compressed file, decompressed by `zstd`.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvak::forgejo {

/// Where the pod keeps task logs.
struct LogStore {
    std::string namespaceName;
    std::string deployment;
    std::string container;
    std::string logPrefix;
};

/// "<prefix>/<repo>/<hh>/<task>.log.zst", hh being task mod 256 in two lower-case hex digits.
std::string taskLogPath(std::string_view logPrefix, std::string_view repo, std::int64_t taskId);

/// The whole decompressed log of task `taskId`. A kubectl or zstd that cannot be started, exits
/// non-zero or is ended by a signal fails with "kubectl exec cat {}: {}" or "zstd decompress: {}"
/// (with the program's standard error); no partial log is ever returned.
Result<std::string> fetchTaskLogs(const LogStore& store, std::string_view repo,
                                  std::int64_t taskId);

}  // namespace orvak::forgejo
