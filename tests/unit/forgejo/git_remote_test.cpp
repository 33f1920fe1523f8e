// The repository of a remote address.

#include <gtest/gtest.h>

#include "forgejo/git_remote.h"

namespace orvak::forgejo {
namespace {

TEST(RepoFromRemoteUrl, RecognisedForms) {
    const struct {
        const char* remote;
        const char* repo;
    } cases[] = {
        {"https://host/owner/name.git", "owner/name"},
        {"https://host/owner/name", "owner/name"},
        {"ssh://git@host:22/owner/name.git", "owner/name"},
        {"git@host:owner/name.git", "owner/name"},
        {"git@host:owner/name", "owner/name"},
        {"https://host/group/sub/name", "sub/name"},
        {"https://host:3000/owner/name.git\n", "owner/name"},
        {"  git@host:owner/name.git.git  ", "owner/name.git"},
        {"/srv/git/owner/name.git", "owner/name"},
    };
    for (const auto& c : cases) {
        const auto repo = repoFromRemoteUrl(c.remote);
        ASSERT_TRUE(repo) << c.remote << ": " << repo.error().message();
        EXPECT_EQ(*repo, c.repo) << c.remote;
    }
}

TEST(RepoFromRemoteUrl, UnrecognisedForms) {
    const struct {
        const char* remote;
        const char* message;
    } cases[] = {
        {"git@host:name.git", "cannot parse repo from remote URL \"git@host:name\""},
        {"", "cannot parse repo from remote URL \"\""},
        {"name\t.git", "cannot parse repo from remote URL \"name\\t\""},
        {"https://host/owner/name.git/",
         "cannot parse repo from remote URL \"https://host/owner/name.git/\""},
        {"/name.git", "cannot parse repo from remote URL \"/name\""},
        {"git@host:owner/", "cannot parse repo from remote URL \"git@host:owner/\""},
        {"git@host:/name", "cannot parse repo from remote URL \"git@host:/name\""},
        {"https://host//name", "cannot parse repo from remote URL \"https://host//name\""},
        {"https://oauth2:fj_secret@host/name.git/",
         "cannot parse repo from remote URL \"https://***@host/name.git/\""},
        {"https://fj_secret@host:3000/",
         "cannot parse repo from remote URL \"https://***@host:3000/\""},
    };
    for (const auto& c : cases) {
        const auto repo = repoFromRemoteUrl(c.remote);
        ASSERT_FALSE(repo) << c.remote;
        EXPECT_EQ(repo.error().message(), c.message);
    }
}

}  // namespace
}  // namespace orvak::forgejo
