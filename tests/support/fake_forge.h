#pragma once
// A fake forge that takes issue comments (POST /api/v1/repos/{owner}/{repo}/issues/{n}/comments),
// records each with the token it was posted with, and lists them (GET of the same path, with
// "since" as the forge filters it).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/rfc3339.h"
#include "support/fake_http_server.h"

namespace orvak::testing {

/// One comment the forge received.
struct PostedComment {
    std::string repo;  ///< "owner/name" as it appeared in the path
    int64_t issue = 0;
    std::string body;   ///< the comment text (the request's "body" member)
    std::string token;  ///< the token of "Authorization: token <token>", "" when absent
    Time at;            ///< when the forge took it
};

/// The forge on 127.0.0.1. Thread-safe.
class FakeForge {
public:
    /// A forge that answers every comment 201 with a comment record.
    FakeForge();
    ~FakeForge();
    FakeForge(const FakeForge&) = delete;
    FakeForge& operator=(const FakeForge&) = delete;

    /// Its base URL, "http://127.0.0.1:PORT".
    std::string url() const;

    /// Answers comments and comment lists with `status` and `body` from now on (posted comments
    /// are still recorded).
    void failComments(int status, std::string body);

    /// Records a comment as if it had been posted now, without a request; it is among comments().
    void seedComment(std::string repo, int64_t issue, std::string body);

    /// The comments received, in arrival order.
    std::vector<PostedComment> comments() const;
    /// Waits until at least `count` comments arrived; false when `timeout` passes first.
    bool waitForComments(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;
    /// The underlying server, for assertions on raw requests.
    const FakeHttpServer& server() const { return *server_; }

private:
    std::unique_ptr<FakeHttpServer> server_;
    mutable std::mutex mu_;
    std::vector<PostedComment> comments_;
    int failStatus_ = 0;
    std::string failBody_;
};

}  // namespace orvak::testing
