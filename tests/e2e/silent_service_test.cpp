// Every command that calls a service goes through the client layer: against a peer that accepts
// connections and never answers, each ends within the layer's time limit (set short here through
// the environment) with a time-out error and exit status 1.

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/orvak_run.h"
#include "support/raw_peer.h"
#include "support/temp_dir.h"

namespace orvak {
namespace {

using testing::RawPeer;

struct SilentCase {
    const char* name;
    std::vector<std::string> args;  // "{host}", "{url}" and "{port}" stand for the silent peer
};

class SilentServiceE2E : public ::testing::TestWithParam<SilentCase> {
protected:
    // The arguments with the peer's address in place of the placeholders.
    std::vector<std::string> arguments() const {
        std::vector<std::string> args;
        const std::string url = peer_.url();
        const std::string host = url.substr(std::string("http://").size());
        for (std::string arg : GetParam().args) {
            const std::string port = host.substr(host.rfind(':') + 1);
            for (const auto& [mark, value] :
                 {std::pair{std::string("{host}"), host}, std::pair{std::string("{url}"), url},
                  std::pair{std::string("{port}"), port}}) {
                if (const auto at = arg.find(mark); at != std::string::npos) {
                    arg.replace(at, mark.size(), value);
                }
            }
            args.push_back(std::move(arg));
        }
        return args;
    }

    testing::TempDir tmp_;
    RawPeer peer_{RawPeer::Behaviour::NeverAnswers};
};

TEST_P(SilentServiceE2E, EndsWithinTheLimitWithATimeout) {
    testing::ChildOptions options = e2e::optionsIn(tmp_, "work");
    const std::string host = peer_.url().substr(std::string("http://").size());
    options.env.insert(options.env.end(), {{"ORVAK_HTTP_TIMEOUT_MS", "400"},
                                           {"FORGEJO_TOKEN", "tok"},
                                           {"MATRIX_TOKEN", "tok"},
                                           {"SOURCEBOT_TOKEN", "key"},
                                           {"ORVAK_SOURCEBOT_HOST", host},
                                           {"ORVAK_MATRIX_HOMESERVER", peer_.url()}});
    options.unsetEnv = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                        "ORVAK_CREDENTIALS_PATH"};
    const auto started = std::chrono::steady_clock::now();

    const auto result = e2e::runOrvak(arguments(), options);

    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_THAT(result.err, ::testing::ContainsRegex("timed out|timeout")) << result.err;
    EXPECT_GE(peer_.connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SilentServiceE2E,
    ::testing::Values(
        SilentCase{"issue_view", {"issue", "view", "dorvel/orvak", "1", "--host", "{host}"}},
        SilentCase{"comment",
                   {"comment", "1", "--repo", "dorvel/orvak", "--body", "hi", "--host", "{host}"}},
        SilentCase{"pr_list", {"pr", "list", "--repo", "dorvel/orvak", "--host", "{host}"}},
        SilentCase{"pr_merge", {"pr", "merge", "3", "--repo", "dorvel/orvak", "--host", "{host}"}},
        SilentCase{"ci_logs_run", {"ci", "logs", "--run", "7", "--host", "{host}"}},
        SilentCase{"ci_workflow_run", {"ci", "workflow", "run", "ci.yml", "--host", "{host}"}},
        SilentCase{
            "forgejo_provision",
            {"forgejo", "provision", "--slot", "a1", "--operator", "kiv", "--host", "{host}"}},
        SilentCase{"forgejo_mirror_repo",
                   {"forgejo", "mirror-repo", "https://example.invalid/a/b.git", "--owner",
                    "dorvel", "--host", "{host}"}},
        SilentCase{"matrix_send", {"matrix-send", "!r:x", "--body", "hi"}},
        SilentCase{"matrix_read", {"matrix-read", "!r:x"}},
        SilentCase{"codesearch_repos", {"codesearch", "repos"}},
        SilentCase{"codesearch_search", {"codesearch", "search", "main"}},
        SilentCase{"agent_done", {"agent", "done", "--slot", "a1", "--dispatcher-url", "{url}"}},
        SilentCase{"agent_opened_pr",
                   {"agent", "opened-pr", "5", "--slot", "a1", "--dispatcher-url", "{url}"}},
        SilentCase{"dispatcher_free", {"dispatcher", "free", "a1", "--url", "{url}"}},
        SilentCase{"dispatcher_broadcast",
                   {"dispatcher", "broadcast", "--message", "m", "--dispatcher-port", "{port}"}}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace orvak
