/*
 * Serves one comment route per issue on a loopback port and keeps each accepted comment in memory.
 * Requests are handled through the server running on its own thread, while the demo searches the
 * same list from outside, so a mutex guards it. Startup adds the routes, binds the port and only
 * then launches the thread; destruction closes the server and joins.
 */
#include "demo/stand_in_forge.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace orvak::demo {

Result<std::unique_ptr<StandInForge>> StandInForge::start(const std::string& repo,
                                                          const std::vector<int64_t>& issues) {
    auto forge = std::make_unique<StandInForge>();
    for (const int64_t issue : issues) {
        // The handler keeps a raw pointer to the forge, which stays valid because the object lives
        // on the heap and its destructor joins the serving thread.
        forge->server_.route(fmt::format("/api/v1/repos/{}/issues/{}/comments", repo, issue),
                             [forge = forge.get(), issue](const net::ServerRequest& request) {
                                 return forge->takeComment(issue, request);
                             });
    }
    // Port 0 lets the system pick a free port, which url() reads back from the server.
    if (auto listening = forge->server_.listen("127.0.0.1", 0); !listening) {
        return fail(listening.error().wrap("stand-in forge: {}"));
    }
    forge->serving_ = std::thread([server = &forge->server_] { (void)server->serve(); });
    return forge;
}

StandInForge::~StandInForge() {
    server_.close();
    // No thread exists when listening failed, and joining one that was never started would throw.
    if (serving_.joinable()) serving_.join();
}

std::string StandInForge::url() const { return fmt::format("http://127.0.0.1:{}", server_.port()); }

net::ServerResponse StandInForge::takeComment(int64_t issue, const net::ServerRequest& request) {
    if (request.method != "POST") return net::ServerResponse::text(405, "method not allowed");
    auto parsed = json::parse(request.body);
    if (!parsed || !parsed->is_object() || !parsed->contains("body") ||
        !(*parsed)["body"].is_string()) {
        return net::ServerResponse::json(422, "{\"message\":\"body is required\"}\n");
    }
    RecordedComment comment{issue, (*parsed)["body"].get<std::string>(), ""};
    const std::string authorization = request.header("Authorization");
    if (hasPrefix(authorization, "token ")) comment.token = authorization.substr(6);
    int64_t id = 0;
    {
        std::lock_guard lock(mu_);
        comments_.push_back(comment);
        // Ids are positions in the list across all issues: the first comment gets 1, the next 2.
        id = static_cast<int64_t>(comments_.size());
    }
    nlohmann::json answer = {{"id", id}, {"body", comment.body}};
    return net::ServerResponse::json(201, json::write(answer) + "\n");
}

std::optional<RecordedComment> StandInForge::findComment(int64_t issue,
                                                         const std::string& needle) const {
    std::lock_guard lock(mu_);
    for (const auto& comment : comments_) {
        if (comment.issue == issue && comment.body.find(needle) != std::string::npos)
            return comment;
    }
    return std::nullopt;
}

}  // namespace orvak::demo
