// Forgejo's answers the forge commands decode: issues, comments, pull requests
// (one and lists), a created comment's id, and CI runs, tasks and workflow
// files (each input is tried as all).

#include "base/json.h"
#include "forgejo/ci_client.h"
#include "forgejo/records.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvak;
    const std::string_view body = fuzz::asText(data, size);
    (void)forgejo::decodeIssue(body);
    (void)forgejo::decodeComments(body);
    (void)forgejo::decodePullRequest(body);
    (void)forgejo::decodePullRequests(body);
    (void)forgejo::decodeCommentId(body);
    if (const auto value = json::parse(body)) {
        (void)forgejo::decodeRuns(*value);
        (void)forgejo::decodeTasks(*value);
        (void)forgejo::decodeWorkflowFiles(*value);
    }
    return 0;
}
