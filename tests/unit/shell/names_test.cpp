/*
 * Runs the name checks through one table, since they share a signature: the flag's name first,
 * then the value. Each row lists values to accept and to refuse, and each refusal must begin with
 * the flag it concerns. A separate test pins one complete message.
 */
#include "shell/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvak::shell {
namespace {

using NameCheck = Result<void> (*)(std::string_view, std::string_view);

struct NameCase {
    const char* what;
    // A plain function pointer, so a check must keep this exact signature to fit the table.
    NameCheck check;
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
};

TEST(Names, EachCheckAcceptsItsNamesAndRefusesOptionsAndStrangers) {
    // Each check refuses a leading '-', because a command handed such a value could read it as an
    // option; the workload check does so after the slash too. The repeated letters test length: 64
    // is one more than the 63 a slot name may have. "Kiv" is refused as a login but capitals pass
    // as a forge login. Rows with a trailing newline guard against a match that stops before the
    // line end.
    const std::vector<NameCase> cases = {
        {"slot",
         &checkSlotName,
         {"orvak-slot-1", "slot_2", "A.b"},
         {"", "--admin", "-x", ".hidden", "a b", "a/b", "slot\n1", std::string(64, 'a')}},
        {"login",
         &checkLoginPart,
         {"kiv", "claude-kiv-1", "a.b_c"},
         {"", "--admin", "Kiv", "-kiv", "_kiv", "a b", "a@b", std::string(41, 'a')}},
        {"forge login",
         &checkForgeLoginPart,
         {"kiv", "KiV", "claude-KiV-2", "a.b_c"},
         {"", "--admin", "-kiv", "_kiv", "a b", "a@b", "kiv\n", std::string(41, 'a')}},
        {"e-mail",
         &checkEmailAddress,
         {"jane.doe@gmail.com", "a+b@x"},
         {"", "jane", "@x", "x@", "a@b@c", "-a@b", "a b@c", "a@b\n", "a\x1b@b"}},
        {"mail domain",
         &checkMailDomain,
         {"olma.internal", "x-1.example"},
         {"", "-x.example", "x-.example", "a..b", "a@b", "a b"}},
        {"label",
         &checkKubernetesLabel,
         {"dev", "matrix", "a-1"},
         {"", "-n", "Dev", "a.b", "a-", std::string(64, 'a')}},
        {"object name",
         &checkKubernetesName,
         {"forgejo", "a.b-c"},
         {"", "--all-namespaces", "A", "a..b", "a/b"}},
        {"workload",
         &checkWorkload,
         {"statefulset/keycloak", "pod/keycloak-0", "keycloak-0"},
         {"", "-it", "statefulset/", "/keycloak", "Stateful/x", "a/b/c", "pod/--x"}},
        {"realm",
         &checkRealm,
         {"kube", "master", "My_Realm.1"},
         {"", "--realm", "-r", "a b", "a/b", std::string(256, 'r')}},
    };
    for (const auto& c : cases) {
        for (const auto& value : c.accepted) {
            EXPECT_TRUE(c.check("flag", value)) << c.what << " " << value;
        }
        for (const auto& value : c.refused) {
            const auto checked = c.check("flag", value);
            // Must hold before error() is read. It ends the whole test, so later rows do not run
            // after a failure here.
            ASSERT_FALSE(checked) << c.what << " " << value;
            // Only the start is compared, as the rule text differs from check to check.
            EXPECT_EQ(checked.error().message().rfind("invalid --flag ", 0), 0U)
                << checked.error().message();
        }
    }
}

// The value is quoted in the message, which keeps an empty or odd one visible.
TEST(Names, TheRefusalNamesTheFlagTheValueAndTheRule) {
    const auto checked = checkSlotName("slot", "--admin");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(),
              "invalid --slot \"--admin\": a slot name is 1 to 63 letters, digits, '-', '_' and "
              "'.', not starting with '-' or '.'");
}

}  // namespace
}  // namespace orvak::shell
