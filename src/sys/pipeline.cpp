/*
 * Starts the programs from first to last, handing each one's output pipe to the next as input,
 * then serves the remaining pipes from a single poll loop. The last program's output goes to the
 * sink, and standard error goes into the outcome of the stage that wrote it. Once all pipes have
 * reached end of file the programs are waited for and their statuses filled in. An early return
 * leaves the cleanup to destructors, which close the pipes and then kill and reap what still runs.
 */
#include "sys/pipeline.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "sys/os_error.h"
#include "sys/unique_fd.h"

namespace orvak::sys {
namespace {

constexpr std::size_t kPipePieceBytes = 64 * 1024;

// The started programs of a pipeline: killed and reaped on the way out unless each was waited for.
class StartedStages {
public:
    // An entry of -1 stands for a stage that was not started or has already been waited for.
    explicit StartedStages(std::size_t count) : pids_(count, -1) {}
    ~StartedStages() {
        for (pid_t& pid : pids_) {
            // This check is vital: kill with -1 would signal every process the user may signal,
            // and with 0 the caller's own process group.
            if (pid <= 0) continue;
            ::kill(pid, SIGKILL);
            (void)waitProcess(pid);
        }
    }
    StartedStages(const StartedStages&) = delete;
    StartedStages& operator=(const StartedStages&) = delete;

    void started(std::size_t index, pid_t pid) { pids_[index] = pid; }
    // Waits for every started program; the outcomes of those that were started get their status.
    Result<void> waitAll(std::vector<StageOutcome>& outcomes) {
        for (std::size_t i = 0; i < pids_.size(); ++i) {
            if (pids_[i] <= 0) continue;
            auto status = waitProcess(pids_[i]);
            // Cleared before the status is checked, so the destructor cannot signal a process ID
            // that the system may have given to another program. If a wait fails, the destructor
            // handles the stages after it.
            pids_[i] = -1;
            if (!status) return fail(status.error());
            outcomes[i].status = *status;
        }
        return ok();
    }

private:
    std::vector<pid_t> pids_;
};

// Appends what fits of `piece` to `kept`, which holds at most kStageErrorBytes.
void keepStart(std::string& kept, std::string_view piece) {
    if (kept.size() >= kStageErrorBytes) return;
    // With 4000 bytes kept and a piece of 500, only the first 96 are added. The caller goes on
    // reading and dropping the rest, so the program does not block on a full pipe.
    kept.append(piece.substr(0, kStageErrorBytes - kept.size()));
}

}  // namespace

Result<std::vector<StageOutcome>> runPipeline(const std::vector<PipelineStage>& stages,
                                              const PipelineSink& sink) {
    if (stages.empty()) return fail("empty pipeline");
    std::vector<StageOutcome> outcomes(stages.size());
    StartedStages started(stages.size());
    std::vector<UniqueFd> errors(stages.size());
    UniqueFd previousOutput;  // the output of the stage before, read by the next one
    for (std::size_t i = 0; i < stages.size(); ++i) {
        SpawnOptions options;
        // The first stage, and one whose predecessor could not be started, has no pipe to read and
        // keeps the default input mode.
        if (previousOutput) {
            options.stdinMode = InputMode::Descriptor;
            options.stdinFd = previousOutput.get();
        }
        options.stdoutMode = OutputMode::Pipe;
        options.stderrMode = OutputMode::Pipe;
        auto child = spawnProcess(stages[i].program, stages[i].args, options);
        // The parent's copy of the pipe must go, so that the reader sees end of file once the
        // writer ends.
        previousOutput.reset();
        if (!child) {
            outcomes[i].startError = child.error().message();
            // The loop goes on, since a failed start is an outcome and not an error of the
            // pipeline; previousOutput stays empty for the next stage.
            continue;
        }
        outcomes[i].started = true;
        started.started(i, child->pid);
        previousOutput = std::move(child->stdoutRead);
        errors[i] = std::move(child->stderrRead);
    }
    // Empty when the last stage did not start; the sink then receives nothing and only the error
    // pipes are served.
    UniqueFd output = std::move(previousOutput);

    std::vector<char> buffer(kPipePieceBytes);
    std::vector<pollfd> fds;
    std::vector<UniqueFd*> sources;
    for (;;) {
        // Both lists are rebuilt each round so that closed pipes drop out; fds[k] and sources[k]
        // describe the same pipe.
        fds.clear();
        sources.clear();
        if (output) {
            fds.push_back(pollfd{output.get(), POLLIN, 0});
            sources.push_back(&output);
        }
        for (auto& error : errors) {
            if (!error) continue;
            fds.push_back(pollfd{error.get(), POLLIN, 0});
            sources.push_back(&error);
        }
        if (fds.empty()) break;
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return fail("poll: {}", errnoText(errno));
        }
        for (std::size_t k = 0; k < fds.size(); ++k) {
            // Hang-up and error events count as well as data: the read below then returns what is
            // left, end of file or the error. A single read per ready pipe keeps the loop from
            // blocking on one while others wait.
            if (fds[k].revents == 0) continue;
            UniqueFd& source = *sources[k];
            const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return fail("read |0: {}", errnoText(errno));
            }
            if (n == 0) {
                source.reset();
                continue;
            }
            const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
            if (&source == &output) {
                if (auto taken = sink(piece); !taken) return fail(taken.error());
            } else {
                // `source` is an element of `errors`, which is not resized after its creation, so
                // its distance from the start is the stage index: &errors[2] gives 2. The output
                // pipe lies outside that vector and was handled above.
                const auto stage = static_cast<std::size_t>(&source - errors.data());
                keepStart(outcomes[stage].errorText, piece);
            }
        }
    }
    // Waiting has to follow the draining: a program stuck writing to a full pipe would never exit.
    // A non-zero exit status is left in the outcome for the caller to judge.
    if (auto waited = started.waitAll(outcomes); !waited) return fail(waited.error());
    return outcomes;
}

}  // namespace orvak::sys
