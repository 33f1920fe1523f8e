// Finding the next page in RFC 8288 Link fields, and keeping it on the server that sent it.

#include "codesearch/link_header.h"

#include <gtest/gtest.h>

namespace orvak::codesearch {
namespace {

TEST(NextLinkTest, FindsTheNextRelationInAnyForm) {
    struct Case {
        net::HttpHeaders headers;
        std::optional<std::string> next;
    };
    // Field names and relation values match in any letter case, and quotes around the value are
    // optional. A `rel` may list several relations, as in "prev next", but each must match as a
    // whole word, so "nextpage" does not count. If a link has two `rel` parameters the first one
    // decides. Commas and "rel=next" inside a quoted title are plain text. Repeated Link fields
    // are all searched.
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"Link",
           R"(<https://h/api/repos?page=2&perPage=30>; rel="next", <https://h/x>; rel="last")"}},
         "https://h/api/repos?page=2&perPage=30"},
        {{{"link", R"(<https://h/1>; rel="first", <https://h/3>;rel=next)"}}, "https://h/3"},
        {{{"Link", R"(<https://h/p>; rel="prev next")"}}, "https://h/p"},
        {{{"Link", R"(<https://h/p>; title="a, rel=next"; rel="NEXT")"}}, "https://h/p"},
        {{{"Link", R"(<https://h/p>; rel="nextpage")"}}, std::nullopt},
        {{{"Link", R"(<https://h/p>; rel="last"; rel="next")"}}, std::nullopt},
        {{{"Link", R"(<https://h/1>; rel="first")"},
          {"Link", R"(</api/repos?page=2>; rel="next")"}},
         "/api/repos?page=2"},
        {{{"Link", "garbage"}}, std::nullopt},
        {{{"Link", "<unterminated; rel=next"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        // The empty case has to be caught first, because calling back() on an empty container is
        // undefined.
        const std::string shown = c.headers.empty() ? "" : c.headers.back().second;
        EXPECT_EQ(nextLink(c.headers), c.next) << shown;
    }
}

TEST(SameOriginUrlTest, KeepsLinksOnThePagesSchemeHostAndPort) {
    const std::string page = "https://127.0.0.1:8443/api/repos";
    struct Case {
        const char* link;
        const char* url;  // nullptr: refused
    };
    // A full link comes back as written, including an upper-case scheme. A link starting with "/"
    // gets the page's scheme, host and port, one starting with "//" just the scheme. A user name
    // is refused even when host and port match, and so is a relative path without a leading slash.
    const Case cases[] = {
        {"https://127.0.0.1:8443/api/repos?page=2", "https://127.0.0.1:8443/api/repos?page=2"},
        {"HTTPS://127.0.0.1:8443/api/repos?page=2", "HTTPS://127.0.0.1:8443/api/repos?page=2"},
        {"/api/repos?page=2", "https://127.0.0.1:8443/api/repos?page=2"},
        {"//127.0.0.1:8443/api/repos?page=2", "https://127.0.0.1:8443/api/repos?page=2"},
        {"https://evil.example/api/repos?page=2", nullptr},
        {"https://127.0.0.1:9999/api/repos?page=2", nullptr},
        {"http://127.0.0.1:8443/api/repos?page=2", nullptr},
        {"https://user@127.0.0.1:8443/api/repos", nullptr},
        {"//evil.example/api/repos", nullptr},
        {"ftp://127.0.0.1:8443/x", nullptr},
        {"api/repos?page=2", nullptr},
    };
    for (const Case& c : cases) {
        const auto url = sameOriginUrl(page, c.link);
        if (c.url == nullptr) {
            EXPECT_FALSE(url) << c.link;
        } else {
            ASSERT_TRUE(url) << c.link << ": " << url.error().message();
            EXPECT_EQ(*url, c.url);
        }
    }
    // The message quotes the link in full but shortens the page to scheme, host and port, without
    // its path.
    EXPECT_EQ(sameOriginUrl(page, "https://evil.example/x").error().message(),
              "refusing Sourcebot next-page link \"https://evil.example/x\": it leads away from "
              "https://127.0.0.1:8443");
}

}  // namespace
}  // namespace orvak::codesearch
