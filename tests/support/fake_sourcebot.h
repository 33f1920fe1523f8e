#pragma once
// A fake Sourcebot server for tests: HTTPS on 127.0.0.1 answering GET /api/repos and
// POST /api/search the way the public API does, and recording every request.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"

namespace orvak::testing {

class TestCa;

/// One element of the repository list (the fields the API always sends).
nlohmann::json sourcebotRepo(const std::string& repoName, const std::string& webUrl,
                             int repoId = 1);

/// The server. Every call must carry "X-Sourcebot-Api-Key: <key>", else it answers 401 with the
/// API's error document. The repository list is paged like current servers do (`page` and
/// `perPage`, 30 by default, an RFC 8288 `Link` header with rel="next" and rel="last", and
/// X-Total-Count), or, in legacy mode, sent whole without a link. A search without `query` or
/// `matches` is refused with 400 as the server does; other request keys are ignored, and the
/// answer is the scripted one. Thread-safe.
class FakeSourcebot {
public:
    FakeSourcebot(const TestCa& ca, std::string apiKey = "sourcebot-test-key");

    /// "127.0.0.1:PORT", the value for `--host`.
    std::string host() const;
    /// "https://127.0.0.1:PORT".
    std::string url() const;
    const std::string& apiKey() const { return apiKey_; }
    /// The underlying server, for extra routes and the full request record.
    FakeHttpServer& http() { return server_; }

    /// The indexed repositories, in listing order.
    void setRepos(std::vector<nlohmann::json> repos);
    /// Whether the list is sent whole, without paging (older servers).
    void setLegacyListing(bool legacy);
    /// The answer to every accepted search.
    void setSearchAnswer(nlohmann::json answer);

    /// The recorded list requests and search requests, in arrival order.
    std::vector<RecordedRequest> repoRequests() const;
    std::vector<RecordedRequest> searchRequests() const;

private:
    FakeResponse answerRepos(const RecordedRequest& request) const;
    FakeResponse answerSearch(const RecordedRequest& request) const;

    std::string apiKey_;
    mutable std::mutex mu_;
    std::vector<nlohmann::json> repos_;
    bool legacy_ = false;
    nlohmann::json searchAnswer_;
    // Last member: stopped first, before the state its handlers read.
    FakeHttpServer server_;
};

}  // namespace orvak::testing
