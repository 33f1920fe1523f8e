#pragma once
// Running programs joined by pipes, each one's standard output feeding the next one's standard
// input, with the last one's output handed to the caller piece by piece as it arrives: a large
// output costs fixed buffers, not its size.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sys/spawn.h"

namespace orvak::sys {

/// One program of a pipeline.
struct PipelineStage {
    std::string program;
    std::vector<std::string> args;
};

/// How one program of a pipeline ended.
struct StageOutcome {
    /// Whether it was started at all; when not, `startError` says why.
    bool started = false;
    std::string startError;
    ExitStatus status;
    /// The start of what it wrote on standard error (at most kStageErrorBytes).
    std::string errorText;
};

/// How much of each program's standard error is kept.
inline constexpr std::size_t kStageErrorBytes = 4096;

/// Receives the last program's output in pieces of at most 64 KiB; an error stops the pipeline.
using PipelineSink = std::function<Result<void>(std::string_view)>;

/// Runs `stages` (at least one) with the first one's standard input empty, hands the last one's
/// output to `sink` as it arrives and waits for every program. One outcome per stage, in order; a
/// stage that cannot be started is reported in its outcome and its neighbours see end of file.
/// Fails only when the pipes fail or `sink` does (every program is then killed and reaped).
Result<std::vector<StageOutcome>> runPipeline(const std::vector<PipelineStage>& stages,
                                              const PipelineSink& sink);

}  // namespace orvak::sys
