#include "dispatcher/commenter.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "net/url.h"

namespace orvak::dispatcher {
namespace {

// The start of the error of a comment the forge answered with a failure status.
constexpr std::string_view kStatusFailure = "Forgejo returned HTTP ";

}  // namespace

std::string_view commentFailureReason(const Error& error) {
    const std::string_view message = error.message();
    if (!hasPrefix(message, kStatusFailure)) return "unreachable";
    const std::string_view status = message.substr(kStatusFailure.size(), 3);
    if (status == "401" || status == "403") return "unauthorized";
    if (status == "404") return "not_found";
    if (status < "500") return "refused";
    return "server_error";
}

Result<void> HTTPCommenter::PostComment(const std::string& repo, int64_t issue,
                                        const std::string& body) const {
    nlohmann::json request = nlohmann::json::object();
    request["body"] = body;
    net::HttpRequest post;
    post.method = "POST";
    // Owner and name each go into the path as one escaped segment, whatever they hold.
    const auto slash = repo.find('/');
    const std::string owner = repo.substr(0, slash);
    const std::string name = slash == std::string::npos ? std::string() : repo.substr(slash + 1);
    post.url = fmt::format("{}/api/v1/repos/{}/{}/issues/{}/comments", BaseURL,
                           net::pathSegmentEscape(owner), net::pathSegmentEscape(name), issue);
    post.headers = {{"Content-Type", "application/json"}, {"Authorization", "token " + Token}};
    post.body = json::write(request);

    auto response = Client->send(post);
    if (!response) return fail(response.error());
    if (response->status >= 300) {
        return failText(
            fmt::format("{}{}: {}", kStatusFailure, response->status, trimSpace(response->body)));
    }
    return ok();
}

}  // namespace orvak::dispatcher
