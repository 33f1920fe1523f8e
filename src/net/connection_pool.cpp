/*
 * Lends out sets of kept connections: take() pops the newest idle set from a mutex-guarded stack,
 * and giveBack() pushes it back while there is room.
 */
#include "net/connection_pool.h"

#include <utility>

namespace orvak::net::detail {

std::unique_ptr<KeptConnections> ConnectionPool::take() {
    {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            auto set = std::move(idle_.back());
            idle_.pop_back();
            return set;
        }
    }
    // Made after the lock is released, so other threads need not wait for it.
    return std::make_unique<KeptConnections>(most_);
}

void ConnectionPool::giveBack(std::unique_ptr<KeptConnections> set) {
    std::unique_lock lock(mu_);
    if (idle_.size() < kIdleSets) {
        idle_.push_back(std::move(set));
        return;
    }
    lock.unlock();  // closing the set's connections needs no lock
}

}  // namespace orvak::net::detail
