// Every command that calls a service goes through the client layer: against a peer that accepts
// connections and never answers, each ends within the layer's time limit (set short here through
// the environment) with a time-out error and exit status 1.

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/orvak_run.h"
#include "e2e/service_commands.h"
#include "support/raw_peer.h"
#include "support/temp_dir.h"

namespace orvak {
namespace {

using testing::RawPeer;

class SilentServiceE2E : public ::testing::TestWithParam<e2e::ServiceCommand> {
protected:
    testing::TempDir tmp_;
    RawPeer peer_{RawPeer::Behaviour::NeverAnswers};
};

TEST_P(SilentServiceE2E, EndsWithinTheLimitWithATimeout) {
    testing::ChildOptions options = e2e::optionsIn(tmp_, "work");
    const auto peerEnv = e2e::peerEnvironment(peer_.url());
    options.env.insert(options.env.end(), peerEnv.begin(), peerEnv.end());
    options.env.emplace_back("ORVAK_HTTP_TIMEOUT_MS", "400");
    options.unsetEnv = e2e::peerUnsetEnvironment();
    const auto started = std::chrono::steady_clock::now();

    const auto result = e2e::runOrvak(e2e::withPeer(GetParam().args, peer_.url()), options);

    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_THAT(result.err, ::testing::ContainsRegex("timed out|timeout")) << result.err;
    EXPECT_GE(peer_.connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Commands, SilentServiceE2E, ::testing::ValuesIn(e2e::serviceCommands()),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace orvak
