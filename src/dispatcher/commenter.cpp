#include "dispatcher/commenter.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace orvak::dispatcher {

Result<void> HTTPCommenter::PostComment(const std::string& repo, int64_t issue,
                                        const std::string& body) const {
    nlohmann::json request = nlohmann::json::object();
    request["body"] = body;
    net::HttpRequest post;
    post.method = "POST";
    post.url = fmt::format("{}/api/v1/repos/{}/issues/{}/comments", BaseURL, repo, issue);
    post.headers = {{"Content-Type", "application/json"}, {"Authorization", "token " + Token}};
    post.body = json::write(request);

    auto response = Client->send(post);
    if (!response) return fail(response.error());
    if (response->status >= 300) {
        return fail("Forgejo returned HTTP {}: {}", response->status, trimSpace(response->body));
    }
    return ok();
}

}  // namespace orvak::dispatcher
