#include "shell/url_host.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace orvak::shell {
namespace {

struct HostCase {
    std::string url;
    std::optional<std::string> host;
};

class UrlHostnameTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(UrlHostnameTest, ExtractsTheHostName) {
    EXPECT_EQ(urlHostname(GetParam().url), GetParam().host) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlHostnameTest,
    ::testing::Values(
        HostCase{"https://forgejo.example.com", "forgejo.example.com"},
        HostCase{"https://forgejo.example.com:3000/path?q=1#top", "forgejo.example.com"},
        HostCase{"http://user:pass@git.example.com/", "git.example.com"},
        HostCase{"https://[::1]:8443/", "::1"},
        HostCase{"https://[fe80::1%25eth0]/", "fe80::1%eth0"},
        HostCase{"HTTPS://Forgejo.Example.com", "Forgejo.Example.com"},
        HostCase{"https://host:/x", "host"}, HostCase{"//host.example/x", "host.example"},
        HostCase{"forgejo.example.com", ""}, HostCase{"forgejo.example.com:3000", ""},
        HostCase{"", ""}, HostCase{"/just/a/path", ""}, HostCase{"https:///x", ""},
        HostCase{"https://host:abc/", std::nullopt}, HostCase{"https://ho st/", std::nullopt},
        HostCase{"https://host/%zz", std::nullopt}, HostCase{"https://host/x#%g", std::nullopt},
        HostCase{"https://[::1/", std::nullopt}, HostCase{"://host", std::nullopt},
        HostCase{"a:b/c", ""}, HostCase{"1a:b/c", std::nullopt},
        HostCase{"https://ho\tst/", std::nullopt}, HostCase{"https://us{er@host/", std::nullopt},
        HostCase{"https://h%41st/", std::nullopt}, HostCase{"https://h%C3%A9st/", "h\xC3\xA9st"}));

}  // namespace
}  // namespace orvak::shell
