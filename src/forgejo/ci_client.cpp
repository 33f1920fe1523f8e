#include "forgejo/ci_client.h"

#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "forgejo/json_errors.h"
#include "forgejo/rest.h"
#include "net/http_client.h"
#include "net/url.h"

namespace orvak::forgejo {
namespace {

constexpr int kTaskPageSize = 50;
constexpr int kMaxTaskPages = 10;
constexpr std::int64_t kTaskRunWindow = 100;

// Whether a task of run `last` lies more than kTaskRunWindow runs below `runNumber` (no run lies
// below the window of a number near the lowest 64-bit value).
bool farBelow(std::int64_t last, std::int64_t runNumber) {
    std::int64_t floor = 0;
    if (__builtin_sub_overflow(runNumber, kTaskRunWindow, &floor)) return false;
    return last < floor;
}

// The elements of the "workflow_runs" member of the runs and tasks answers.
Result<std::vector<const nlohmann::json*>> wrappedList(const nlohmann::json& value,
                                                       std::string_view goType,
                                                       std::string_view elementType) {
    std::vector<const nlohmann::json*> elements;
    if (value.is_null()) return elements;
    if (!value.is_object()) return fail(unmarshalError(value, goType));
    const nlohmann::json* list = json::findField(value, "workflow_runs");
    if (list == nullptr || list->is_null()) return elements;
    if (!list->is_array()) {
        return fail(json::typeError(*list, "workflow_runs", "[]" + std::string(elementType)));
    }
    for (const auto& element : *list) {
        if (!element.is_object() && !element.is_null()) {
            return fail(json::typeError(element, "workflow_runs", elementType));
        }
        elements.push_back(&element);
    }
    return elements;
}

Result<WorkflowRun> runFrom(const nlohmann::json& value) {
    WorkflowRun run;
    for (auto r :
         {json::readField(value, "id", run.id),
          json::readField(value, "index_in_repo", run.indexInRepo),
          json::readField(value, "prettyref", run.prettyRef),
          json::readField(value, "title", run.title), json::readField(value, "status", run.status),
          json::readField(value, "event", run.event),
          json::readField(value, "html_url", run.htmlUrl),
          json::readField(value, "created", run.created),
          json::readField(value, "updated", run.updated)}) {
        if (!r) return fail(r.error());
    }
    return run;
}

Result<CiTask> taskFrom(const nlohmann::json& value) {
    CiTask task;
    for (auto r : {json::readField(value, "id", task.id), json::readField(value, "name", task.name),
                   json::readField(value, "run_number", task.runNumber),
                   json::readField(value, "head_branch", task.headBranch),
                   json::readField(value, "status", task.status),
                   json::readField(value, "display_title", task.displayTitle)}) {
        if (!r) return fail(r.error());
    }
    return task;
}

}  // namespace

Result<std::vector<WorkflowRun>> decodeRuns(const nlohmann::json& value) {
    auto elements = wrappedList(value, "runsResponse", "workflowRun");
    if (!elements) return fail(elements.error());
    std::vector<WorkflowRun> runs;
    for (const nlohmann::json* element : *elements) {
        auto run = runFrom(*element);
        if (!run) return fail(run.error());
        runs.push_back(std::move(*run));
    }
    return runs;
}

Result<std::vector<CiTask>> decodeTasks(const nlohmann::json& value) {
    auto elements = wrappedList(value, "tasksResponse", "ciTask");
    if (!elements) return fail(elements.error());
    std::vector<CiTask> tasks;
    for (const nlohmann::json* element : *elements) {
        auto task = taskFrom(*element);
        if (!task) return fail(task.error());
        tasks.push_back(std::move(*task));
    }
    return tasks;
}

Result<std::vector<WorkflowFile>> decodeWorkflowFiles(const nlohmann::json& value) {
    std::vector<WorkflowFile> files;
    if (value.is_null()) return files;
    if (!value.is_array()) return fail(unmarshalError(value, "[]workflowFile"));
    for (const auto& element : value) {
        WorkflowFile file;
        if (!element.is_object() && !element.is_null()) {
            return fail(unmarshalError(element, "workflowFile"));
        }
        for (auto r : {json::readField(element, "name", file.name),
                       json::readField(element, "path", file.path)}) {
            if (!r) return fail(r.error());
        }
        files.push_back(std::move(file));
    }
    return files;
}

ForgejoClient::ForgejoClient(std::string host, std::string repo, std::string token)
    : host_(std::move(host)), repo_(std::move(repo)), token_(std::move(token)) {}

Result<nlohmann::json> ForgejoClient::get(std::string_view path) const {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    const net::HttpClient client;
    auto response =
        client.get(fmt::format("https://{}/api/v1/{}", host_, path), authHeaders(token_));
    if (!response) return fail(response.error());
    if (response->status >= 400) {
        return fail("HTTP {}: {}", response->status, response->body);
    }
    return json::parseFirst(response->body);
}

Result<std::vector<WorkflowRun>> ForgejoClient::runsForBranch(std::string_view branch) const {
    auto value = get(fmt::format("repos/{}/actions/runs?ref={}&limit=20", repo_,
                                 net::queryEscape("refs/heads/" + std::string(branch))));
    if (!value) return fail(value.error());
    auto runs = decodeRuns(*value);
    if (!runs) return fail(runs.error());
    std::erase_if(*runs, [branch](const WorkflowRun& run) { return run.prettyRef != branch; });
    return runs;
}

Result<std::vector<WorkflowRun>> ForgejoClient::runsForPR(std::int64_t number,
                                                          std::string_view branch) const {
    auto runs = runsForBranch(branch);
    if (!runs) return fail(runs.error());
    auto value = get(fmt::format("repos/{}/actions/runs?limit=50", repo_));
    if (!value) return fail(value.error());
    auto recent = decodeRuns(*value);
    if (!recent) return fail(recent.error());

    std::set<std::int64_t> seen;
    for (const auto& run : *runs) seen.insert(run.id);
    const std::string prRef = fmt::format("#{}", number);
    for (auto& run : *recent) {
        if (run.prettyRef == prRef && seen.insert(run.id).second) runs->push_back(std::move(run));
    }
    return runs;
}

Result<WorkflowRun> ForgejoClient::runByIndex(std::int64_t index) const {
    auto value = get(fmt::format("repos/{}/actions/runs?run_number={}&limit=1", repo_, index));
    if (!value) return fail(value.error());
    auto runs = decodeRuns(*value);
    if (!runs) return fail(runs.error());
    if (runs->empty()) return fail("run {} not found", index);
    return std::move(runs->front());
}

Result<std::vector<CiTask>> ForgejoClient::tasksForRun(std::int64_t runNumber) const {
    std::vector<CiTask> found;
    for (int page = 1; page <= kMaxTaskPages; ++page) {
        auto value =
            get(fmt::format("repos/{}/actions/tasks?limit={}&page={}", repo_, kTaskPageSize, page));
        if (!value) return fail(value.error());
        auto tasks = decodeTasks(*value);
        if (!tasks) return fail(tasks.error());
        for (const auto& task : *tasks) {
            if (task.runNumber == runNumber) found.push_back(task);
        }
        if (tasks->empty() || farBelow(tasks->back().runNumber, runNumber) ||
            tasks->size() < static_cast<std::size_t>(kTaskPageSize)) {
            break;
        }
    }
    return found;
}

Result<std::string> ForgejoClient::prBranch(std::int64_t number) const {
    auto value = get(fmt::format("repos/{}/pulls/{}", repo_, number));
    if (!value) return fail(value.error());
    std::string ref;
    if (value->is_null()) return ref;
    if (!value->is_object()) return fail(unmarshalError(*value, "prResponse"));
    const nlohmann::json* head = json::findField(*value, "head");
    if (head == nullptr || head->is_null()) return ref;
    if (!head->is_object()) return fail(json::typeError(*head, "head", "prHead"));
    if (auto r = json::readField(*head, "ref", ref); !r) return fail(r.error());
    return ref;
}

Result<std::vector<WorkflowFile>> ForgejoClient::listWorkflows() const {
    auto value = get(fmt::format("repos/{}/contents/.forgejo/workflows", repo_));
    if (!value) return fail(value.error());
    return decodeWorkflowFiles(*value);
}

Result<void> ForgejoClient::dispatchWorkflow(std::string_view workflowFile,
                                             std::string_view ref) const {
    const nlohmann::json body = {{"ref", std::string(ref)}};
    const net::HttpClient client;
    auto response = client.send(
        newPostRequest(fmt::format("https://{}/api/v1/repos/{}/actions/workflows/{}/dispatches",
                                   host_, repo_, workflowFile),
                       token_, json::write(body)));
    if (!response) return fail(response.error());
    if (response->status >= 400) return fail("HTTP {}: {}", response->status, response->body);
    return ok();
}

}  // namespace orvak::forgejo
