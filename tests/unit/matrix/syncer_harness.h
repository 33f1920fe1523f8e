#pragma once
// Runs a MatrixSyncer against a fake homeserver on a background thread and records what it
// delivers and logs.

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "matrix/syncer.h"
#include "support/fake_homeserver.h"

namespace orvak::matrix {

/// The room and the senders the syncer tests use.
inline const std::string kRoom = "!room:fake.test";
inline const std::string kAlice = "@alice:fake.test";
inline const std::string kBob = "@bob:fake.test";

/// One delivered message.
struct Delivered {
    std::string roomId;
    std::string sender;
    std::string body;
    bool operator==(const Delivered&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Delivered& message) {
    return out << "{" << message.roomId << ", " << message.sender << ", " << message.body << "}";
}

/// The syncer's configuration for one test; short waits keep the suite fast.
/// The line a syncer without allowed senders logs at start.
inline const std::string kNoSenderWarning =
    "matrix sync: warning: no --allow-sender is set: anyone on the homeserver can invite this "
    "account and send it commands";

struct HarnessOptions {
    std::string mxid;
    bool watchAll = false;
    std::vector<std::string> allowedSenders;
    std::chrono::milliseconds serverHold{200};
    std::chrono::milliseconds retryDelay{50};

    HarnessOptions& withServerHold(std::chrono::milliseconds hold) {
        serverHold = hold;
        return *this;
    }
    HarnessOptions& withMxid(std::string id) {
        mxid = std::move(id);
        return *this;
    }
    HarnessOptions& watchingAll() {
        watchAll = true;
        return *this;
    }
    HarnessOptions& withAllowedSenders(std::vector<std::string> senders) {
        allowedSenders = std::move(senders);
        return *this;
    }
    HarnessOptions& withRetryDelay(std::chrono::milliseconds delay) {
        retryDelay = delay;
        return *this;
    }
};

/// Owns a syncer for `server`, its Run thread and the records; stops and joins on destruction.
class SyncerHarness {
public:
    static constexpr std::chrono::milliseconds kBound{20000};

    SyncerHarness(const orvak::testing::FakeHomeserver& server, const HarnessOptions& options) {
        // The client shares the loop's stop signal, as the services' loops do.
        auto client = std::make_shared<MatrixSyncClient>(
            server.url(), server.token(), net::HttpClient(std::chrono::seconds{60}, &stop_));
        client->setServerHold(options.serverHold);
        syncer_ = newMatrixSyncer(client, options.mxid, options.watchAll, options.allowedSenders,
                                  [this](const std::string& room, const std::string& sender,
                                         const std::string& body) { record(room, sender, body); });
        syncer_->setRetryDelay(options.retryDelay);
        syncer_->setLog([this](std::string_view line) {
            {
                std::lock_guard lock(mu_);
                logs_.emplace_back(line);
            }
            changed_.notify_all();
        });
    }

    ~SyncerHarness() {
        stop_.requestStop();
        if (thread_.joinable()) thread_.join();
    }

    SyncerHarness(const SyncerHarness&) = delete;
    SyncerHarness& operator=(const SyncerHarness&) = delete;

    MatrixSyncer& syncer() { return *syncer_; }
    StopSignal& stopSignal() { return stop_; }

    /// Starts Run on its own thread.
    void start() {
        std::packaged_task<Result<void>()> task([this] { return syncer_->run(stop_); });
        result_ = task.get_future();
        thread_ = std::thread(std::move(task));
    }

    /// Waits for Run to return on its own; nullopt when it is still running after `limit`.
    std::optional<Result<void>> waitForExit(std::chrono::milliseconds limit = kBound) {
        if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
        thread_.join();
        return result_.get();
    }

    /// Requests a stop and waits for Run to return; nullopt when it is still running after `limit`.
    std::optional<Result<void>> stop(std::chrono::milliseconds limit = kBound) {
        stop_.requestStop();
        return waitForExit(limit);
    }

    std::vector<Delivered> messages() const {
        std::lock_guard lock(mu_);
        return messages_;
    }

    std::vector<std::string> logs() const {
        std::lock_guard lock(mu_);
        return logs_;
    }

    /// Waits until `line` has been logged.
    bool waitForLog(const std::string& line, std::chrono::milliseconds limit = kBound) const {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& logged : logs_) {
                if (logged == line) return true;
            }
            return false;
        });
    }

    /// Waits until the loop is past start-up.
    bool waitUntilLooping() const {
        return waitForLog("matrix sync: initial sync complete, entering loop");
    }

private:
    void record(const std::string& room, const std::string& sender, const std::string& body) {
        std::lock_guard lock(mu_);
        messages_.push_back({room, sender, body});
    }

    std::unique_ptr<MatrixSyncer> syncer_;
    StopSignal stop_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::vector<Delivered> messages_;
    std::vector<std::string> logs_;
    std::future<Result<void>> result_;
    std::thread thread_;
};

}  // namespace orvak::matrix
