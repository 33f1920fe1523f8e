/*
 * Reads Actions data for one repository from the forge and turns the JSON answers into plain
 * structs. Each query first reports a repository name that could not be split, then calls the API,
 * parses the body with firstValue, and hands the value to a decoder or picks fields from it
 * directly. Filtering by branch, pull request or run number happens after decoding, on this side.
 * Failures travel up as Result values, and the query methods change no state, so they can be
 * called in any order.
 */
#include "forgejo/ci_client.h"

#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/terminal_text.h"
#include "forgejo/json_errors.h"
#include "net/rest_client.h"

namespace orvak::forgejo {
namespace {

// This size is both requested from the server and used to recognise a short, and so last, page, so
// the two uses must stay equal. With the page limit below, a search reads at most 500 tasks.
constexpr int kTaskPageSize = 50;
constexpr int kMaxTaskPages = 10;
// Slack for tasks that are not listed strictly by run number: paging goes on until a page ends
// well past the wanted run, not at the first lower number.
constexpr std::int64_t kTaskRunWindow = 100;

// Whether a task of run `last` lies more than kTaskRunWindow runs below `runNumber` (no run lies
// below the window of a number near the lowest 64-bit value).
bool farBelow(std::int64_t last, std::int64_t runNumber) {
    // For run 862 the floor is 762: a page ending in run 762 lets the search go on, one ending in
    // 761 ends it.
    std::int64_t floor = 0;
    // Plain signed subtraction would be undefined behaviour on overflow; the builtin reports it
    // instead, and the answer is then "not far below", which keeps the search going.
    if (__builtin_sub_overflow(runNumber, kTaskRunWindow, &floor)) return false;
    return last < floor;
}

// The elements of the "workflow_runs" member of the runs and tasks answers.
Result<std::vector<const nlohmann::json*>> wrappedList(const nlohmann::json& value,
                                                       std::string_view goType,
                                                       std::string_view elementType) {
    // The pointers refer into `value`, so the caller must keep that JSON alive and unchanged while
    // it uses them.
    std::vector<const nlohmann::json*> elements;
    // A null answer, a missing member and a null list all count as an empty list, while another
    // wrong type is an error.
    if (value.is_null()) return elements;
    if (!value.is_object()) return fail(unmarshalError(value, goType));
    const nlohmann::json* list = json::findField(value, "workflow_runs");
    if (list == nullptr || list->is_null()) return elements;
    if (!list->is_array()) {
        return fail(json::typeError(*list, "workflow_runs", "[]" + std::string(elementType)));
    }
    for (const auto& element : *list) {
        // Null elements are let through and keep their place in the list, so the per-element
        // decoders must accept a null value as well as an object.
        if (!element.is_object() && !element.is_null()) {
            return fail(json::typeError(element, "workflow_runs", elementType));
        }
        elements.push_back(&element);
    }
    return elements;
}

Result<WorkflowRun> runFrom(const nlohmann::json& value) {
    WorkflowRun run;
    // Building the braced list performs all nine reads, left to right, before the loop checks any
    // of them. The error returned is therefore the first in this order, even when later fields are
    // wrong too.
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

// The CI commands' wording of a refusal: the status and the body as received.
std::string ciRefusal(std::string_view, std::string_view, const net::RestAnswer& answer) {
    return fmt::format("HTTP {}: {}", answer.status, serverBodyForMessage(answer.body));
}

// Passed to the API client at construction, so that refusals of its calls are worded by ciRefusal
// and the methods need no status handling of their own.
net::RestOptions ciOptions() {
    net::RestOptions options;
    options.refusal = ciRefusal;
    return options;
}

// The first JSON value of an answer's body.
Result<nlohmann::json> firstValue(Result<std::string> body) {
    // A failed call has no body to parse, so its error is passed on unchanged before decoding.
    if (!body) return fail(body.error());
    return net::decodeAnswer(*body, net::JsonExtent::FirstValue);
}

}  // namespace

Result<std::vector<WorkflowRun>> decodeRuns(const nlohmann::json& value) {
    auto elements = wrappedList(value, "runsResponse", "workflowRun");
    if (!elements) return fail(elements.error());
    std::vector<WorkflowRun> runs;
    // Decoding is all or nothing: one malformed run fails the whole list, and the runs already
    // decoded are dropped.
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
    // The directory listing is a bare array, without the "workflow_runs" wrapper, which is why
    // wrappedList is not used here.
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

// A constructor cannot return a Result, so a failed split of `repo` is stored in `repo_`, and the
// methods report it when called.
ForgejoClient::ForgejoClient(std::string baseUrl, std::string repo, std::string token)
    : api_(forge::ForgejoClient(std::move(baseUrl), std::move(token), ciOptions())),
      repo_(forge::splitRepo(repo)) {}

Result<std::vector<WorkflowRun>> ForgejoClient::runsForBranch(std::string_view branch) const {
    if (!repo_) return fail(repo_.error());
    auto value = firstValue(
        api_.listRuns(*repo_, {{"ref", "refs/heads/" + std::string(branch)}, {"limit", "20"}}));
    if (!value) return fail(value.error());
    auto runs = decodeRuns(*value);
    if (!runs) return fail(runs.error());
    // The filter runs after the server has applied its limit, so fewer than 20 runs can remain, or
    // none, without that being an error.
    std::erase_if(*runs, [branch](const WorkflowRun& run) { return run.prettyRef != branch; });
    return runs;
}

Result<std::vector<WorkflowRun>> ForgejoClient::runsForPr(std::int64_t number,
                                                          std::string_view branch) const {
    auto runs = runsForBranch(branch);
    if (!runs) return fail(runs.error());
    if (!repo_) return fail(repo_.error());
    auto value = firstValue(api_.listRuns(*repo_, {{"limit", "50"}}));
    if (!value) return fail(value.error());
    auto recent = decodeRuns(*value);
    if (!recent) return fail(recent.error());

    std::set<std::int64_t> seen;
    // Seeding the set with the branch's runs keeps their place at the front and stops the second
    // query from adding them again.
    for (const auto& run : *runs) seen.insert(run.id);
    const std::string prRef = fmt::format("#{}", number);
    for (auto& run : *recent) {
        // The ref is compared first, so only matching runs enter the set. For pull request 42 a
        // run with prettyref "#42" is appended if its id is new; a repeated id makes insert report
        // false and is skipped.
        if (run.prettyRef == prRef && seen.insert(run.id).second) runs->push_back(std::move(run));
    }
    return runs;
}

Result<WorkflowRun> ForgejoClient::runByIndex(std::int64_t index) const {
    if (!repo_) return fail(repo_.error());
    auto value =
        firstValue(api_.listRuns(*repo_, {{"run_number", std::to_string(index)}, {"limit", "1"}}));
    if (!value) return fail(value.error());
    auto runs = decodeRuns(*value);
    if (!runs) return fail(runs.error());
    // An empty list is a successful answer from the server, so it is turned into an error here;
    // front() on an empty vector would be undefined.
    if (runs->empty()) return fail("run {} not found", index);
    return std::move(runs->front());
}

Result<std::vector<CiTask>> ForgejoClient::tasksForRun(std::int64_t runNumber) const {
    if (!repo_) return fail(repo_.error());
    std::vector<CiTask> found;
    for (int page = 1; page <= kMaxTaskPages; ++page) {
        auto value = firstValue(api_.listTasks(*repo_, kTaskPageSize, page));
        // A failure on any page fails the whole call, and tasks found on earlier pages are not
        // returned.
        if (!value) return fail(value.error());
        auto tasks = decodeTasks(*value);
        if (!tasks) return fail(tasks.error());
        for (const auto& task : *tasks) {
            if (task.runNumber == runNumber) found.push_back(task);
        }
        // The empty test must come first, because back() on an empty vector is undefined. Reaching
        // the page limit is no error either: the tasks found so far are returned, possibly none.
        if (tasks->empty() || farBelow(tasks->back().runNumber, runNumber) ||
            tasks->size() < static_cast<std::size_t>(kTaskPageSize)) {
            break;
        }
    }
    return found;
}

Result<std::string> ForgejoClient::prBranch(std::int64_t number) const {
    if (!repo_) return fail(repo_.error());
    auto value = firstValue(api_.getPullRequest(*repo_, number));
    if (!value) return fail(value.error());
    std::string ref;
    // A null answer, or a missing or null head, succeeds with an empty name, so callers cannot
    // take success as proof that a branch is known.
    if (value->is_null()) return ref;
    if (!value->is_object()) return fail(unmarshalError(*value, "prResponse"));
    const nlohmann::json* head = json::findField(*value, "head");
    if (head == nullptr || head->is_null()) return ref;
    if (!head->is_object()) return fail(json::typeError(*head, "head", "prHead"));
    if (auto r = json::readField(*head, "ref", ref); !r) return fail(r.error());
    return ref;
}

Result<std::vector<WorkflowFile>> ForgejoClient::listWorkflows() const {
    if (!repo_) return fail(repo_.error());
    auto value = firstValue(api_.listContents(*repo_, {".forgejo", "workflows"}));
    if (!value) return fail(value.error());
    return decodeWorkflowFiles(*value);
}

Result<void> ForgejoClient::dispatchWorkflow(std::string_view workflowFile,
                                             std::string_view ref) const {
    if (!repo_) return fail(repo_.error());
    // Nothing is decoded here: the call's own success or error is the whole result.
    return api_.dispatchWorkflow(*repo_, workflowFile, ref);
}

}  // namespace orvak::forgejo
