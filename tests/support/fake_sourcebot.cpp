/*
 * Serves a scripted repository list and a scripted search answer over HTTPS. The constructor binds
 * one handler to each path, and both handlers check the API key first, then the method, then the
 * input, before they lock the mutex and read the scripted state. Setters replace that state under
 * the same mutex, so a change shows from the next answer on. The request lists come from the
 * server's own record.
 */
#include "support/fake_sourcebot.h"

#include <algorithm>
#include <cctype>

#include "support/test_ca.h"

namespace orvak::testing {
namespace {

FakeResponse serviceError(int status, const std::string& errorCode, const std::string& message) {
    return FakeResponse::json(
        status,
        nlohmann::json{{"statusCode", status}, {"errorCode", errorCode}, {"message", message}}
            .dump());
}

// A positive page parameter, or `fallback` when absent; 0 when malformed.
int pageParam(const RecordedRequest& request, const char* name, int fallback) {
    const std::string text = request.queryParam(name);
    if (text.empty()) return fallback;
    // Six digits at most keep std::stoi within int: "999999" passes, while "1000000" and "-1" give
    // 0, which the caller rejects as below 1. The unsigned char parameter matters because
    // std::isdigit is undefined for negative values.
    if (text.size() > 6 || !std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return 0;
    }
    return std::stoi(text);
}

}  // namespace

nlohmann::json sourcebotRepo(const std::string& repoName, const std::string& webUrl, int repoId) {
    return {{"codeHostType", "gitea"},
            {"repoId", repoId},
            {"repoName", repoName},
            {"webUrl", webUrl},
            {"repoDisplayName", repoName},
            {"indexedAt", nullptr},
            {"isFork", false},
            {"isArchived", false}};
}

// Until a test sets another answer, a search succeeds as exhaustive with no hits. The server is
// built last, when the state its handlers read exists.
FakeSourcebot::FakeSourcebot(const TestCa& ca, std::string apiKey)
    : apiKey_(std::move(apiKey)),
      searchAnswer_({{"stats", {{"totalMatchCount", 0}, {"fileCount", 0}, {"duration", 0}}},
                     {"files", nlohmann::json::array()},
                     {"repositoryInfo", nlohmann::json::array()},
                     {"isSearchExhaustive", true}}),
      server_(ca) {
    // Registered for every method so that a wrong one reaches the handler and gets its 405 error
    // document.
    server_.on("*", "/api/repos",
               [this](const RecordedRequest& request) { return answerRepos(request); });
    server_.on("*", "/api/search",
               [this](const RecordedRequest& request) { return answerSearch(request); });
}

std::string FakeSourcebot::host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

std::string FakeSourcebot::url() const { return server_.url(); }

void FakeSourcebot::setRepos(std::vector<nlohmann::json> repos) {
    std::lock_guard lock(mu_);
    repos_ = std::move(repos);
}

void FakeSourcebot::setLegacyListing(bool legacy) {
    std::lock_guard lock(mu_);
    legacy_ = legacy;
}

void FakeSourcebot::setSearchAnswer(nlohmann::json answer) {
    std::lock_guard lock(mu_);
    searchAnswer_ = std::move(answer);
}

std::vector<RecordedRequest> FakeSourcebot::repoRequests() const {
    return server_.requestsTo("*", "/api/repos");
}

std::vector<RecordedRequest> FakeSourcebot::searchRequests() const {
    return server_.requestsTo("*", "/api/search");
}

FakeResponse FakeSourcebot::answerRepos(const RecordedRequest& request) const {
    // The key is compared without the lock because it does not change after construction. A
    // request with both a wrong key and a wrong method gets 401.
    if (request.header("X-Sourcebot-Api-Key") != apiKey_) {
        return serviceError(401, "NOT_AUTHENTICATED", "Not authenticated");
    }
    if (request.method != "GET") return serviceError(405, "METHOD_NOT_ALLOWED", "Not allowed");
    // Held to the end, since the total, the slice and the links must all describe the same list.
    std::lock_guard lock(mu_);
    if (legacy_) return FakeResponse::json(200, nlohmann::json(repos_).dump());

    const int page = pageParam(request, "page", 1);
    const int perPage = pageParam(request, "perPage", 30);
    if (page < 1 || perPage < 1 || perPage > 100) {
        return serviceError(400, "INVALID_QUERY_PARAMS", "Invalid query parameters");
    }
    const std::size_t total = repos_.size();
    // Both ends are clamped to the list. With 45 repositories and 30 per page, page 2 covers 30 to
    // 45, and page 3 starts and ends at 45, giving an empty array with status 200.
    const std::size_t first = std::min(total, static_cast<std::size_t>(page - 1) * perPage);
    const std::size_t last = std::min(total, first + static_cast<std::size_t>(perPage));
    // Parentheses are needed here: braces could wrap the vector in a further array.
    const nlohmann::json items(
        std::vector<nlohmann::json>(repos_.begin() + static_cast<std::ptrdiff_t>(first),
                                    repos_.begin() + static_cast<std::ptrdiff_t>(last)));
    // Rounds up: 45 entries at 30 per page give 74 / 30 = 2. An empty list would give 0, so the
    // minimum of 1 keeps the "last" link on a valid page.
    const int lastPage = std::max<int>(1, static_cast<int>((total + perPage - 1) / perPage));
    const auto pageUrl = [&](int number) {
        // Repeats perPage so that a client following the link keeps its page size.
        return "<" + url() + "/api/repos?page=" + std::to_string(number) +
               "&perPage=" + std::to_string(perPage) + ">";
    };
    std::string links;
    // The last page has no "next", which tells a client to stop. "first" and "last" are always
    // added, so the trailing comma of an optional link is always followed by another link.
    if (page < lastPage) links += pageUrl(page + 1) + "; rel=\"next\", ";
    if (page > 1) links += pageUrl(page - 1) + "; rel=\"prev\", ";
    links += pageUrl(1) + "; rel=\"first\", " + pageUrl(lastPage) + "; rel=\"last\"";

    FakeResponse response = FakeResponse::json(200, items.dump());
    response.headers = {{"X-Total-Count", std::to_string(total)}, {"Link", links}};
    return response;
}

FakeResponse FakeSourcebot::answerSearch(const RecordedRequest& request) const {
    if (request.header("X-Sourcebot-Api-Key") != apiKey_) {
        return serviceError(401, "NOT_AUTHENTICATED", "Not authenticated");
    }
    if (request.method != "POST") return serviceError(405, "METHOD_NOT_ALLOWED", "Not allowed");
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    // Unparsable text yields a discarded value, which is not an object, so it ends here as 400
    // too. Each contains() must come before its [] because reading a missing key of a const object
    // is undefined.
    if (!body.is_object() || !body.contains("query") || !body["query"].is_string() ||
        !body.contains("matches") || !body["matches"].is_number()) {
        return serviceError(400, "INVALID_REQUEST_BODY", "Invalid request body");
    }
    // The query has no influence on the result; any accepted search gets the same scripted
    // document.
    std::lock_guard lock(mu_);
    return FakeResponse::json(200, searchAnswer_.dump());
}

}  // namespace orvak::testing
