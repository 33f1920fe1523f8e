#include "forgejo/task_logs.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "sys/process.h"

namespace orvak::forgejo {
namespace {

// Runs a program with standard error collected; a failure carries its exit status and what it
// wrote on standard error.
Result<std::string> runCollecting(const std::string& program, const std::vector<std::string>& args,
                                  std::optional<std::string> input) {
    sys::ProcessOptions options;
    options.input = std::move(input);
    options.stderrMode = sys::ProcessOptions::Stderr::Capture;
    auto result = sys::runProgramCapture(program, args, options);
    if (!result) return fail(result.error());
    if (auto exited = sys::checkExit(*result); !exited) {
        const std::string err = trimSpace(result->err);
        if (err.empty()) return fail(exited.error());
        return fail("{}: {}", exited.error().message(), err);
    }
    return std::move(result->out);
}

}  // namespace

std::string taskLogPath(std::string_view logPrefix, std::string_view repo, std::int64_t taskId) {
    return fmt::format("{}/{}/{:02x}/{}.log.zst", logPrefix, repo, taskId % 256, taskId);
}

Result<std::string> fetchTaskLogs(const LogStore& store, std::string_view repo,
                                  std::int64_t taskId) {
    const std::string path = taskLogPath(store.logPrefix, repo, taskId);
    auto compressed =
        runCollecting("kubectl",
                      {"exec", "-n", store.namespaceName, "deployment/" + store.deployment, "-c",
                       store.container, "--", "cat", path},
                      std::nullopt);
    if (!compressed) return fail("kubectl exec cat {}: {}", path, compressed.error().message());
    auto text = runCollecting("zstd", {"-d", "--stdout", "-"}, std::move(*compressed));
    if (!text) return fail(text.error().wrap("zstd decompress: {}"));
    return text;
}

}  // namespace orvak::forgejo
