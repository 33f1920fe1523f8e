/*
 * Streams a compressed task log out of the pod through two processes, kubectl feeding zstd, whose
 * output goes to the caller's sink. Once the pipeline has ended, the outcomes are checked in a
 * fixed order, because a failure of one stage can cause a failure of the other.
 */
#include "forgejo/task_logs.h"

#include <signal.h>

#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace orvak::forgejo {
namespace {

// "<context>: exit status 1: <what the program wrote on standard error>".
Error stageFailure(std::string_view context, const sys::StageOutcome& outcome) {
    const std::string said = trimSpace(outcome.errorText);
    // With nothing on standard error the message ends at the status text, without a dangling
    // colon.
    if (said.empty()) return Error(fmt::format("{}: {}", context, outcome.status.text()));
    return Error(fmt::format("{}: {}: {}", context, outcome.status.text(), said));
}

}  // namespace

std::string taskLogPath(std::string_view logPrefix, std::string_view repo, std::int64_t taskId) {
    // Task 300 gives 300 % 256 = 44, which is 2c in hex, so its file is
    // "<prefix>/<repo>/2c/300.log.zst".
    return fmt::format("{}/{}/{:02x}/{}.log.zst", logPrefix, repo, taskId % 256, taskId);
}

Result<void> streamTaskLog(const LogStore& store, std::string_view repo, std::int64_t taskId,
                           const sys::PipelineSink& sink) {
    const std::string path = taskLogPath(store.logPrefix, repo, taskId);
    const std::vector<sys::PipelineStage> stages = {
        {"kubectl",
         {"exec", "-n", store.namespaceName, "deployment/" + store.deployment, "-c",
          store.container, "--", "cat", path}},
        {"zstd", {"-d", "--stdout", "-"}},
    };
    auto outcomes = sys::runPipeline(stages, sink);
    if (!outcomes) return fail(outcomes.error());
    // Outcomes are picked by the position of their stage in `stages`, so a change of order there
    // must be made here too.
    const sys::StageOutcome& fetch = (*outcomes)[0];
    const sys::StageOutcome& unpack = (*outcomes)[1];
    const std::string fetchContext = fmt::format("kubectl exec cat {}", path);
    constexpr std::string_view unpackContext = "zstd decompress";
    // Both start errors are ruled out before any exit status is read.
    if (!fetch.started) return fail("{}: {}", fetchContext, fetch.startError);
    if (!unpack.started) return fail("{}: {}", unpackContext, unpack.startError);
    // A zstd that stops at bad input leaves kubectl writing into a closed pipe: the cause is
    // zstd's.
    const bool fetchCutOff = fetch.status.signal == SIGPIPE && !unpack.status.success();
    // kubectl is judged before zstd: when `cat` fails, zstd gets missing or cut-off input and may
    // fail as well, and its message would hide the real cause.
    if (!fetch.status.success() && !fetchCutOff) return fail(stageFailure(fetchContext, fetch));
    if (!unpack.status.success()) return fail(stageFailure(unpackContext, unpack));
    return ok();
}

}  // namespace orvak::forgejo
