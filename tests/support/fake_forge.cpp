/*
 * Plays the comment API of a forge over a local HTTP server. Both handlers set in the constructor
 * take repository and issue from the path through parseCommentPath; POST appends to comments_ and
 * GET filters that same list. The list only grows, so a comment's position plus one serves as its
 * id. Requests can arrive while the test calls the public methods, so mu_ guards the list and the
 * failure settings.
 */
#include "support/fake_forge.h"

#include <charconv>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace orvak::testing {

namespace {

constexpr std::string_view kForgeReposPrefix = "/api/v1/repos/";
constexpr std::string_view kIssuesPart = "/issues/";
constexpr std::string_view kCommentsSuffix = "/comments";

// Splits ".../repos/<owner>/<name>/issues/<n>/comments" into repository and number.
bool parseCommentPath(std::string_view path, std::string& repo, int64_t& issue) {
    if (path.substr(0, kForgeReposPrefix.size()) != kForgeReposPrefix) return false;
    path.remove_prefix(kForgeReposPrefix.size());
    // The length test comes first, or the subtraction would wrap around for a short path.
    if (path.size() < kCommentsSuffix.size() ||
        path.substr(path.size() - kCommentsSuffix.size()) != kCommentsSuffix) {
        return false;
    }
    path.remove_suffix(kCommentsSuffix.size());
    // "/api/v1/repos/team/app/issues/12/comments" is down to "team/app/issues/12" here, which
    // splits into "team/app" and 12.
    const auto at = path.rfind(kIssuesPart);
    if (at == std::string_view::npos) return false;
    repo = std::string(path.substr(0, at));
    const std::string_view number = path.substr(at + kIssuesPart.size());
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), issue);
    // The number must fill the rest: "12x" stops at the x and an empty part is an error, so both
    // are refused.
    return error == std::errc{} && end == number.data() + number.size();
}

// A comment as the forge lists and returns it (the fields the dispatcher and tests read).
nlohmann::json commentRecord(int64_t id, const PostedComment& comment) {
    const std::string at = formatRfc3339(comment.at);
    return {{"id", id}, {"body", comment.body}, {"created_at", at}, {"updated_at", at}};
}

}  // namespace

FakeForge::FakeForge() : server_(std::make_unique<FakeHttpServer>()) {
    server_->on("POST", "/api/v1/repos/*", [this](const RecordedRequest& request) {
        PostedComment posted;
        if (!parseCommentPath(request.path, posted.repo, posted.issue)) {
            return FakeResponse::json(404, R"({"message":"not found"})");
        }
        const std::string authorization = request.header("Authorization");
        if (authorization.rfind("token ", 0) == 0) posted.token = authorization.substr(6);
        // With exceptions off, broken JSON becomes a discarded value that is no object; the
        // comment is still recorded, with an empty text.
        nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        if (body.is_object() && body.contains("body") && body["body"].is_string()) {
            posted.body = body["body"].get<std::string>();
        }

        posted.at = nowUtc();
        std::lock_guard lock(mu_);
        // Taken under the lock and before the push: the third comment sits at index 2 and gets id
        // 3, the same id the list handler derives from i + 1.
        const auto id = static_cast<int64_t>(comments_.size() + 1);
        comments_.push_back(posted);
        if (failStatus_ != 0) return FakeResponse::json(failStatus_, failBody_);
        return FakeResponse::json(201, commentRecord(id, posted).dump());
    });
    server_->on("GET", "/api/v1/repos/*", [this](const RecordedRequest& request) {
        std::string repo;
        int64_t issue = 0;
        if (!parseCommentPath(request.path, repo, issue)) {
            return FakeResponse::json(404, R"({"message":"not found"})");
        }
        Time since;
        if (const std::string text = request.queryParam("since"); !text.empty()) {
            auto parsed = parseRfc3339(text);
            if (!parsed) return FakeResponse::json(422, R"({"message":"invalid since"})");
            since = *parsed;
        }
        nlohmann::json listed = nlohmann::json::array();
        std::lock_guard lock(mu_);
        if (failStatus_ != 0) return FakeResponse::json(failStatus_, failBody_);
        for (std::size_t i = 0; i < comments_.size(); ++i) {
            const PostedComment& comment = comments_[i];
            // A comment made exactly at since stays in the list; only earlier ones drop out.
            if (comment.repo != repo || comment.issue != issue || comment.at.before(since)) {
                continue;
            }
            listed.push_back(commentRecord(static_cast<int64_t>(i + 1), comment));
        }
        return FakeResponse::json(200, listed.dump());
    });
}

void FakeForge::seedComment(std::string repo, int64_t issue, std::string body) {
    std::lock_guard lock(mu_);
    comments_.push_back(PostedComment{.repo = std::move(repo),
                                      .issue = issue,
                                      .body = std::move(body),
                                      .token = {},
                                      .at = nowUtc()});
}

// server_ is the first member and would otherwise be destroyed last, after the mutex and the list
// its handlers use.
FakeForge::~FakeForge() { server_.reset(); }  // stop the handlers before the records go

std::string FakeForge::url() const { return server_->url(); }

void FakeForge::failComments(int status, std::string body) {
    std::lock_guard lock(mu_);
    // A status of 0 turns the normal answers back on.
    failStatus_ = status;
    failBody_ = std::move(body);
}

std::vector<PostedComment> FakeForge::comments() const {
    std::lock_guard lock(mu_);
    return comments_;
}

bool FakeForge::waitForComments(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // comments() takes mu_ on each pass, so the lock must not be held here. The count is tested
    // before the deadline, so a zero timeout still gets one look.
    while (comments().size() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return true;
}

}  // namespace orvak::testing
