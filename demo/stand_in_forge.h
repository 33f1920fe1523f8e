#pragma once
// The demo's stand-in for the forge: test support, not a Forgejo. It takes the issue comments the
// dispatcher posts (POST /api/v1/repos/{owner}/{name}/issues/{n}/comments) and records them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "net/http_server.h"

namespace orvak::demo {

/// One comment as the stand-in forge recorded it.
struct RecordedComment {
    int64_t issue = 0;
    std::string body;   ///< the comment text
    std::string token;  ///< the token of "Authorization: token <token>", "" when absent
};

/// The stand-in forge on 127.0.0.1, serving on a thread of its own until destroyed. Thread-safe.
class StandInForge {
public:
    /// Listens on a free loopback port and takes comments on the given issues of `repo`; every
    /// other path is answered 404.
    static Result<std::unique_ptr<StandInForge>> start(const std::string& repo,
                                                       const std::vector<int64_t>& issues);

    StandInForge() = default;
    ~StandInForge();
    StandInForge(const StandInForge&) = delete;
    StandInForge& operator=(const StandInForge&) = delete;

    /// "http://127.0.0.1:PORT".
    std::string url() const;

    /// The first comment recorded on `issue` whose text contains `needle`.
    std::optional<RecordedComment> findComment(int64_t issue, const std::string& needle) const;

private:
    net::ServerResponse takeComment(int64_t issue, const net::ServerRequest& request);

    mutable std::mutex mu_;
    std::vector<RecordedComment> comments_;
    net::HttpServer server_;  // after what its handlers use, so that it stops first
    std::thread serving_;
};

}  // namespace orvak::demo
