#pragma once
// Kept libcurl handles shared by the threads of one client; not part of the module's interface.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "net/http_client_internal.h"

namespace orvak::net::detail {

/// Sets of kept connections lent to one call at a time: a call takes the set used most recently,
/// or a new one when every set is in use, and gives it back when done. At most kIdleSets sets wait
/// between calls (a set given back beyond that is closed), each with at most `most` connections.
class ConnectionPool {
public:
    static constexpr std::size_t kIdleSets = 8;

    explicit ConnectionPool(std::size_t most) : most_(most) {}

    /// A set for one call, by itself; give it back with giveBack.
    std::unique_ptr<KeptConnections> take();
    /// Returns a set taken with take().
    void giveBack(std::unique_ptr<KeptConnections> set);

private:
    const std::size_t most_;
    std::mutex mu_;
    std::vector<std::unique_ptr<KeptConnections>> idle_;  // guarded by mu_, last = most recent
};

}  // namespace orvak::net::detail
