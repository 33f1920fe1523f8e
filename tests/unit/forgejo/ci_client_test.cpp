// The Actions client against the fake forge: runs, the task pages and their early stop.

#include "forgejo/ci_client.h"

#include <limits>

#include "forge_fixture.h"

namespace orvak::forgejo {
namespace {

using nlohmann::json;

class CiClientTest : public ForgeTest {
protected:
    ForgejoClient client() const {
        return ForgejoClient("https://" + forge_.host(), "dorvel/orvak", "tok");
    }

    std::size_t taskPagesFetched() const {
        return forge_.server().requestsTo("GET", "/api/v1/repos/dorvel/orvak/actions/tasks").size();
    }

    // Tasks with ids id, id-1, ... for the given run numbers (newest first).
    void addTasks(std::int64_t id, const std::vector<std::int64_t>& runNumbers) {
        for (const auto run : runNumbers) {
            forge_.addTask("dorvel/orvak", {{"id", id}, {"run_number", run}});
            --id;
        }
    }
};

TEST_F(CiClientTest, TasksStopAtAPageEndingFarBelowTheRun) {
    std::vector<std::int64_t> runs(50, 501);
    runs[10] = runs[11] = 500;
    std::vector<std::int64_t> second(50, 450);
    second[0] = 500;
    second[49] = 399;  // more than 100 below run 500: later pages are not fetched
    runs.insert(runs.end(), second.begin(), second.end());
    runs.insert(runs.end(), 50, 500);
    addTasks(10000, runs);

    const auto tasks = client().tasksForRun(500);
    ASSERT_TRUE(tasks) << tasks.error().message();
    ASSERT_EQ(tasks->size(), 3u);
    EXPECT_EQ((*tasks)[0].id, 9990);
    EXPECT_EQ((*tasks)[1].id, 9989);
    EXPECT_EQ((*tasks)[2].id, 9950);
    EXPECT_EQ(taskPagesFetched(), 2u);
    const auto first = forge_.server().requests().front();
    EXPECT_EQ(first.query, "limit=50&page=1");
}

TEST_F(CiClientTest, TasksStopAfterTenPages) {
    std::vector<std::int64_t> runs(500, 12);
    runs.insert(runs.end(), 3, 10);
    addTasks(10000, runs);
    const auto beyond = client().tasksForRun(10);
    ASSERT_TRUE(beyond) << beyond.error().message();
    EXPECT_TRUE(beyond->empty());
    EXPECT_EQ(taskPagesFetched(), 10u);
}

TEST_F(CiClientTest, TasksOfAShortListAndAFailure) {
    addTasks(30, {7, 7, 6});
    const auto tasks = client().tasksForRun(7);
    ASSERT_TRUE(tasks);
    EXPECT_EQ(tasks->size(), 2u);
    EXPECT_EQ(taskPagesFetched(), 1u);
    const auto lowest = client().tasksForRun(std::numeric_limits<std::int64_t>::min());
    ASSERT_TRUE(lowest);
    EXPECT_TRUE(lowest->empty());

    forge_.server().on("GET", "/api/v1/repos/dorvel/orvak/actions/tasks",
                       testing::FakeResponse::json(403, "{\"message\":\"forbidden\"}\n"));
    const auto refused = client().tasksForRun(7);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "HTTP 403: {\"message\":\"forbidden\"}\n");
}

TEST_F(CiClientTest, BranchRunsKeepOnlyTheBranchEvenWhenTheServerIgnoresTheFilter) {
    forge_.ignoreRefFilter(true);
    forge_.addRun("dorvel/orvak", {{"id", 1}, {"index_in_repo", 1}, {"prettyref", "feat/x"}});
    forge_.addRun("dorvel/orvak", {{"id", 2}, {"index_in_repo", 2}, {"prettyref", "main"}});
    forge_.addRun("dorvel/orvak", {{"id", 3}, {"index_in_repo", 3}, {"prettyref", "feat/x"}});
    forge_.addRun("dorvel/orvak", {{"id", 4}, {"index_in_repo", 4}, {"prettyref", "#42"}});

    const auto runs = client().runsForBranch("feat/x");
    ASSERT_TRUE(runs) << runs.error().message();
    ASSERT_EQ(runs->size(), 2u);
    EXPECT_EQ((*runs)[0].indexInRepo, 3);
    EXPECT_EQ((*runs)[1].indexInRepo, 1);
    EXPECT_EQ(forge_.server().requests().back().query, "ref=refs%2Fheads%2Ffeat%2Fx&limit=20");

    const auto prRuns = client().runsForPr(42, "feat/x");
    ASSERT_TRUE(prRuns);
    ASSERT_EQ(prRuns->size(), 3u);
    EXPECT_EQ((*prRuns)[2].indexInRepo, 4);
    EXPECT_EQ(forge_.server().requests().back().query, "limit=50");
}

TEST_F(CiClientTest, RunByIndexAndPrBranch) {
    forge_.addRun("dorvel/orvak", {{"id", 5}, {"index_in_repo", 862}, {"title", "t"}});
    const auto run = client().runByIndex(862);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->title, "t");
    EXPECT_EQ(run->created.unixSeconds(), parseRfc3339("2025-02-01T09:00:00Z")->unixSeconds());
    const auto missing = client().runByIndex(9);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "run 9 not found");

    forge_.addPull("dorvel/orvak", 42, {{"head", "fix/y"}});
    const auto branch = client().prBranch(42);
    ASSERT_TRUE(branch);
    EXPECT_EQ(*branch, "fix/y");
    const auto unknown = client().prBranch(43);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message().rfind("HTTP 404: {", 0), 0u) << unknown.error().message();
}

TEST(CiDecoding, WrongShapesFailWithTheDecoderMessage) {
    EXPECT_EQ(decodeRuns(json::array()).error().message(),
              "json: cannot unmarshal array into Go value of type runsResponse");
    EXPECT_FALSE(decodeTasks(json{{"workflow_runs", {{{"id", "x"}}}}}));
    EXPECT_FALSE(decodeRuns(json{{"workflow_runs", {{{"created", "yesterday"}}}}}));
    EXPECT_EQ(decodeWorkflowFiles(json::object()).error().message(),
              "json: cannot unmarshal object into Go value of type []workflowFile");
    EXPECT_EQ(decodeTasks(json{{"workflow_runs", {"x"}}}).error().message(),
              "json: cannot unmarshal string into Go struct field .workflow_runs of type ciTask");
    EXPECT_EQ(decodeRuns(json{{"workflow_runs", 1}}).error().message(),
              "json: cannot unmarshal number into Go struct field .workflow_runs of type "
              "[]workflowRun");
}

}  // namespace
}  // namespace orvak::forgejo
