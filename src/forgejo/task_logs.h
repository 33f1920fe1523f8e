#pragma once
// Task logs read straight from the log store inside the Forgejo pod: `kubectl exec … cat` of the
// compressed file, piped through `zstd`, streamed to the caller in pieces.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sys/pipeline.h"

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

/// Streams the decompressed log of task `taskId` to `sink` as it arrives (memory: fixed buffers,
/// whatever the log's size). A kubectl or zstd that cannot be started, exits non-zero or is ended
/// by a signal fails with "kubectl exec cat {}: {}" or "zstd decompress: {}" (with the program's
/// standard error), after whatever part of the log `sink` was already given.
Result<void> streamTaskLog(const LogStore& store, std::string_view repo, std::int64_t taskId,
                           const sys::PipelineSink& sink);

}  // namespace orvak::forgejo
