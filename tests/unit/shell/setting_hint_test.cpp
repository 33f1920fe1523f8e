// The hints that errors get from the settings that caused them.

#include "shell/setting_hint.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace orvak::shell {
namespace {

constexpr const char* kRefused =
    "Post \"http://127.0.0.1:9/register\": Failed to connect to 127.0.0.1 port 9 after 0 ms: "
    "Couldn't connect to server";
constexpr const char* kUnresolved =
    "Post \"https://relay.olma.internal/register\": Could not resolve host: relay.olma.internal";
constexpr Setting kStateFile{"state file", "--state-file", "", "", true};
constexpr Setting kDispatcher{"dispatcher", "--url", "", "is the dispatcher running?"};

TEST(SettingHintTest, SaysWhichSettingToChange) {
    struct Case {
        std::string label;
        Setting setting;
        SettingOrigin origin;
        Error error;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"built-in relay that does not resolve", kRelaySetting, SettingOrigin::BuiltIn,
         Error(kUnresolved, ErrorKind::Network),
         std::string(kUnresolved) +
             " (the built-in default relay; set --relay or ORVAK_RELAY_URL)"},
        {"built-in relay that refuses", kRelaySetting, SettingOrigin::BuiltIn,
         Error(kRefused, ErrorKind::Network),
         std::string(kRefused) + " (the built-in default relay; is orvak-relay running? set "
                                 "--relay or ORVAK_RELAY_URL)"},
        {"relay of the flag that refuses", kRelaySetting, SettingOrigin::Flag,
         Error(kRefused, ErrorKind::Network),
         std::string(kRefused) + " (the relay named by --relay; is orvak-relay running? set "
                                 "--relay or ORVAK_RELAY_URL)"},
        {"relay of the variable that refuses", kRelaySetting, SettingOrigin::Environment,
         Error(kRefused, ErrorKind::Network),
         std::string(kRefused) + " (the relay named by ORVAK_RELAY_URL; is orvak-relay running? "
                                 "set --relay or ORVAK_RELAY_URL)"},
        {"relay of the flag that does not resolve", kRelaySetting, SettingOrigin::Flag,
         Error(kUnresolved, ErrorKind::Network), kUnresolved},
        {"built-in relay that times out", kRelaySetting, SettingOrigin::BuiltIn,
         Error("timed out", ErrorKind::Timeout),
         "timed out (the built-in default relay; set --relay or ORVAK_RELAY_URL)"},
        {"built-in relay that refuses the request", kRelaySetting, SettingOrigin::BuiltIn,
         Error("HTTP 401: no", ErrorKind::Unauthorized), "HTTP 401: no"},
        {"dispatcher without a variable", kDispatcher, SettingOrigin::BuiltIn,
         Error(kRefused, ErrorKind::Network),
         std::string(kRefused) +
             " (the built-in default dispatcher; is the dispatcher running? set --url)"},
        {"built-in repository not found", kRepoSetting, SettingOrigin::BuiltIn,
         Error("HTTP 404: not found", ErrorKind::NotFound),
         "HTTP 404: not found (the built-in default repository; set --repo)"},
        {"repository of the flag not found", kRepoSetting, SettingOrigin::Flag,
         Error("HTTP 404: not found", ErrorKind::NotFound), "HTTP 404: not found"},
        {"built-in repository, unreachable forge", kRepoSetting, SettingOrigin::BuiltIn,
         Error(kUnresolved, ErrorKind::Network), kUnresolved},
        {"built-in state file", kStateFile, SettingOrigin::BuiltIn, Error("permission denied"),
         "permission denied (the built-in default state file; set --state-file)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Error hinted = withSettingHint(c.error, c.setting, c.origin);
        EXPECT_EQ(hinted.message(), c.expected);
        EXPECT_EQ(hinted.kind(), c.error.kind());
    }
}

TEST(SettingHintTest, OriginIsTheFlagThenANonEmptyVariable) {
    testing::ScopedEnv env;
    env.unset("ORVAK_RELAY_URL");
    EXPECT_EQ(settingOrigin(kRelaySetting, true), SettingOrigin::Flag);
    EXPECT_EQ(settingOrigin(kRelaySetting, false), SettingOrigin::BuiltIn);
    env.set("ORVAK_RELAY_URL", "");
    EXPECT_EQ(settingOrigin(kRelaySetting, false), SettingOrigin::BuiltIn);
    env.set("ORVAK_RELAY_URL", "http://127.0.0.1:8086");
    EXPECT_EQ(settingOrigin(kRelaySetting, false), SettingOrigin::Environment);
    EXPECT_EQ(settingOrigin(kRelaySetting, true), SettingOrigin::Flag);
    EXPECT_EQ(settingOrigin(kRepoSetting, false), SettingOrigin::BuiltIn);
}

}  // namespace
}  // namespace orvak::shell
