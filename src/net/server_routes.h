#pragma once
// The server's routes: a handler, a cap on the request body and where the handler runs, by path.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_server.h"

namespace orvak::net::detail {

struct Route {
    Handler handler;
    std::optional<BodyLimit> limit;
    RunOn runOn = RunOn::Pool;
};

/// The server's routes by exact path.
class RouteTable {
public:
    void set(std::string path, Route route);
    /// The route of `path`, or null.
    std::shared_ptr<const Route> find(std::string_view path);

private:
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<const Route>, std::less<>> routes_;  // guarded by mu_
};

}  // namespace orvak::net::detail
