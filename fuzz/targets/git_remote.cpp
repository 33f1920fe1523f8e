// Remote addresses of the checkout (`git remote get-url origin`): a repository
// read from one is always "owner/name" with both parts non-empty.

#include "forgejo/git_remote.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvak;
    const auto repo = forgejo::repoFromRemoteUrl(fuzz::asText(data, size));
    if (!repo) return 0;
    const auto slash = repo->find('/');
    fuzz::require(slash != std::string::npos && slash > 0 && slash + 1 < repo->size() &&
                      repo->find('/', slash + 1) == std::string::npos,
                  "a repository is owner/name");
    return 0;
}
