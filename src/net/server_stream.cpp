// ServerStream: the queue between a streaming answer's producers and its connection.

#include <utility>

#include "net/http_server.h"

namespace orvak::net {

ServerStream::ServerStream(std::size_t maxQueued, std::string keepAlive,
                           std::chrono::milliseconds keepAliveEvery)
    : maxQueued_(maxQueued), keepAlive_(std::move(keepAlive)), keepAliveEvery_(keepAliveEvery) {}

bool ServerStream::push(std::shared_ptr<const std::string> bytes) {
    std::unique_lock lock(mu_);
    if (ended_) return false;
    if (queuedBytes_ + bytes->size() > maxQueued_) {
        // The reader is too far behind: it is cut off rather than waited for.
        ended_ = true;
        queued_.clear();
        queuedBytes_ = 0;
        wake(lock);
        return false;
    }
    queuedBytes_ += bytes->size();
    queued_.push_back(std::move(bytes));
    wake(lock);
    return true;
}

void ServerStream::end() {
    std::unique_lock lock(mu_);
    if (ended_) return;
    ended_ = true;
    queued_.clear();
    queuedBytes_ = 0;
    wake(lock);
}

bool ServerStream::ended() const {
    std::lock_guard lock(mu_);
    return ended_;
}

void ServerStream::attach(std::function<void()> wakeUp) {
    std::unique_lock lock(mu_);
    wake_ = std::move(wakeUp);
    if (!queued_.empty() || ended_) wake(lock);
}

std::vector<std::shared_ptr<const std::string>> ServerStream::take(bool& over) {
    std::lock_guard lock(mu_);
    over = ended_;
    std::vector<std::shared_ptr<const std::string>> out(std::make_move_iterator(queued_.begin()),
                                                        std::make_move_iterator(queued_.end()));
    queued_.clear();
    queuedBytes_ = 0;
    return out;
}

void ServerStream::wake(std::unique_lock<std::mutex>& lock) {
    std::function<void()> wakeUp = wake_;
    lock.unlock();
    if (wakeUp) wakeUp();
}

}  // namespace orvak::net
