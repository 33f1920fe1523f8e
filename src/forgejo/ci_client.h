#pragma once
// The Forgejo Actions client of the `ci` commands: runs, tasks, workflows and pull request
// branches of one repository, on the Forgejo client. A status other than 2xx fails with
// "HTTP {}: {}" and the body made safe for a terminal (cut at 4 KiB).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/rfc3339.h"
#include "forge/forgejo_client.h"

namespace orvak::forgejo {

/// One Actions run.
struct WorkflowRun {
    std::int64_t id = 0;
    /// The run number the user sees and passes to --run.
    std::int64_t indexInRepo = 0;
    /// The ref in display form: a branch name, or "#N" for a run of pull request N.
    std::string prettyRef;
    std::string title;
    std::string status;
    std::string event;
    std::string htmlUrl;
    Time created;
    Time updated;
};

/// One task (job) of a run.
struct CiTask {
    std::int64_t id = 0;
    std::string name;
    std::int64_t runNumber = 0;
    std::string headBranch;
    std::string status;
    std::string displayTitle;
};

/// One entry of the .forgejo/workflows directory listing.
struct WorkflowFile {
    std::string name;
    std::string path;
};

/// Decoders of the answers' JSON values ({"workflow_runs": [...]} for runs and tasks, an array
/// for the workflow listing); errors read like Go's decoder.
Result<std::vector<WorkflowRun>> decodeRuns(const nlohmann::json& value);
Result<std::vector<CiTask>> decodeTasks(const nlohmann::json& value);
Result<std::vector<WorkflowFile>> decodeWorkflowFiles(const nlohmann::json& value);

/// The client of one repository ("owner/name", else every call fails saying so) on the forge at
/// one base URL ("https://forgejo.example"), with one token.
class ForgejoClient {
public:
    ForgejoClient(std::string baseUrl, std::string repo, std::string token);

    /// The newest 20 runs of refs/heads/<branch>, keeping only those whose prettyref is the
    /// branch (servers that ignore the ref filter answer with the runs of every branch).
    Result<std::vector<WorkflowRun>> runsForBranch(std::string_view branch) const;
    /// The runs of `branch`, then the runs of pull request `number` among the newest 50 of the
    /// repository, without duplicates.
    Result<std::vector<WorkflowRun>> runsForPr(std::int64_t number, std::string_view branch) const;
    /// The run with this user-visible number, or "run {} not found".
    Result<WorkflowRun> runByIndex(std::int64_t index) const;
    /// The tasks of run `runNumber`, from at most 10 pages of 50 tasks (newest first), stopping at
    /// an empty or short page or one that ends more than 100 runs below `runNumber`.
    Result<std::vector<CiTask>> tasksForRun(std::int64_t runNumber) const;
    /// The head branch of pull request `number`.
    Result<std::string> prBranch(std::int64_t number) const;
    /// The entries of .forgejo/workflows.
    Result<std::vector<WorkflowFile>> listWorkflows() const;
    /// Triggers a workflow_dispatch event of `workflowFile` on `ref`.
    Result<void> dispatchWorkflow(std::string_view workflowFile, std::string_view ref) const;

private:
    forge::ForgejoClient api_;
    Result<forge::RepoName> repo_;
};

}  // namespace orvak::forgejo
