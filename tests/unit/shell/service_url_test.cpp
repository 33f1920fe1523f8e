// The check of flags that name a service by URL.

#include "shell/service_url.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvak::shell {
namespace {

TEST(ServiceUrlTest, AUrlWithoutSchemeIsRefusedWithTheUrlMeant) {
    struct Case {
        std::string flag;
        std::string value;
        std::string error;  // "" when taken
    };
    const std::vector<Case> cases = {
        {"url", "http://127.0.0.1:18081", ""},
        {"relay", "https://relay.example", ""},
        {"relay", "HTTP://relay.example", ""},
        {"url", "", ""},
        {"url", "127.0.0.1:18081",
         R"(invalid --url "127.0.0.1:18081": a URL starts with http:// or https:// (did you mean )"
         R"("http://127.0.0.1:18081"?))"},
        {"dispatcher-url", "localhost",
         R"(invalid --dispatcher-url "localhost": a URL starts with http:// or https:// (did you )"
         R"(mean "http://localhost"?))"},
        {"forgejo-url", "ftp://forge",
         R"(invalid --forgejo-url "ftp://forge": a URL starts with )"
         R"(http:// or https://)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto checked = checkServiceUrl(c.flag, c.value);
        // Success is mapped to an empty string, so one comparison covers both outcomes.
        EXPECT_EQ(checked ? std::string() : checked.error().message(), c.error);
    }
}

}  // namespace
}  // namespace orvak::shell
