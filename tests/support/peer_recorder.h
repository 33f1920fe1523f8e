#pragma once
// An HTTP server on 127.0.0.1 (the program's own) that answers every request to /wakeup with 200
// and records the peer address of each request, so that tests can tell which requests shared a
// connection. Header-only: the suites that use it link the net module themselves.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/http_server.h"

namespace orvak::testing {

class PeerRecorder {
public:
    /// With `closeEach`, every answer carries "Connection: close".
    explicit PeerRecorder(bool closeEach = false) {
        server_.route("/wakeup", [this, closeEach](const net::ServerRequest& request) {
            std::lock_guard lock(mu_);
            peers_.push_back(request.remoteAddress);
            net::ServerResponse answer;
            if (closeEach) answer.headers.emplace_back("Connection", "close");
            return answer;
        });
        const auto listening = server_.listen("127.0.0.1", 0);
        EXPECT_TRUE(listening) << listening.error().message();
        thread_ = std::thread([this] { (void)server_.serve(); });
    }
    ~PeerRecorder() {
        server_.close();
        thread_.join();
    }
    PeerRecorder(const PeerRecorder&) = delete;
    PeerRecorder& operator=(const PeerRecorder&) = delete;

    /// The URL of the recording route.
    std::string url() const { return fmt::format("http://127.0.0.1:{}/wakeup", server_.port()); }

    /// The peer ("ip:port") of each request so far, in arrival order.
    std::vector<std::string> peers() const {
        std::lock_guard lock(mu_);
        return peers_;
    }

    /// Waits (at most 10 s) until `count` requests have arrived.
    bool waitFor(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (peers().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> peers_;
    net::HttpServer server_;  // after what its handler uses, so that it stops first
    std::thread thread_;
};

}  // namespace orvak::testing
