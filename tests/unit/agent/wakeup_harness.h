#pragma once
// A wakeup listener core served over real HTTP on 127.0.0.1, announcing into a temporary log file,
// for the listener's unit tests.

#include <fcntl.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/wakeup_listener.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "support/temp_dir.h"
#include "sys/unique_fd.h"

namespace orvak::agent::test {

/// Lines handed to a listener's `warn`, collected thread-safely.
class WarningLog {
public:
    std::function<void(std::string_view)> sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

/// Options with a slot name and an event filter, the rest as the listener's defaults.
inline WakeupListenerOptions listenerOptions(std::string slotName, EventFilter filter = {}) {
    WakeupListenerOptions options;
    options.slotName = std::move(slotName);
    options.eventFilter = std::move(filter);
    return options;
}

/// A listener with the given options (its announceFd and warn are filled in) serving on a free
/// port of 127.0.0.1 until destroyed. It announces into a temporary log file, or into `logPath`
/// when given (log() then throws).
class ServedListener {
public:
    explicit ServedListener(WakeupListenerOptions options = {},
                            std::function<void(const std::string&)> roomWatcher = {},
                            const std::string& logPath = {}) {
        logFd_.reset(::open(logPath.empty() ? tmp_.file("wakeup.log").c_str() : logPath.c_str(),
                            O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
        if (!logFd_) {
            throw std::runtime_error("cannot create the log file");
        }
        options.announceFd = logFd_.get();
        options.warn = warnings_.sink();
        listener_ = std::make_unique<WakeupListener>(std::move(options));
        if (roomWatcher) {
            listener_->setRoomWatcher(std::move(roomWatcher));
        }
        listener_->installRoutes(server_);
        if (auto listening = server_.listen("127.0.0.1", 0); !listening) {
            throw std::runtime_error(listening.error().message());
        }
        thread_ = std::thread([this] { (void)server_.serve(); });
    }
    ~ServedListener() {
        server_.close();
        thread_.join();
    }
    ServedListener(const ServedListener&) = delete;
    ServedListener& operator=(const ServedListener&) = delete;

    WakeupListener& listener() { return *listener_; }
    /// "http://127.0.0.1:PORT" + `path`.
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
    }
    /// Sends a request with `method` to `path`; the test fails on a transport error.
    net::HttpResponse send(const std::string& method, std::string_view path,
                           std::string body = {}) const {
        net::HttpRequest request;
        request.method = method;
        request.url = url(path);
        request.body = std::move(body);
        // The pending list may hold up to 64 MiB of notifications: read it whole.
        request.bodyLimit = std::size_t{128} << 20;
        auto response = net::HttpClient(std::chrono::seconds(30)).send(request);
        if (!response) {
            ADD_FAILURE() << method << " " << path << ": " << response.error().message();
            return {};
        }
        return *response;
    }
    /// POSTs a notification and expects 200.
    void post(std::string body) const {
        EXPECT_EQ(send("POST", "/wakeup", std::move(body)).status, 200);
    }
    /// The body of GET /pending (expecting 200).
    std::string pending() const {
        const auto response = send("GET", "/pending");
        EXPECT_EQ(response.status, 200);
        return response.body;
    }
    /// Everything announced so far.
    std::string log() const { return tmp_.readFile("wakeup.log"); }
    const WarningLog& warnings() const { return warnings_; }

private:
    orvak::testing::TempDir tmp_;
    sys::UniqueFd logFd_;
    WarningLog warnings_;
    std::unique_ptr<WakeupListener> listener_;
    net::HttpServer server_;
    std::thread thread_;
};

}  // namespace orvak::agent::test
