#include "net/server_routes.h"

#include <utility>

namespace orvak::net::detail {

void RouteTable::set(std::string path, Route route) {
    auto shared = std::make_shared<const Route>(std::move(route));
    std::lock_guard lock(mu_);
    routes_.insert_or_assign(std::move(path), std::move(shared));
}

std::shared_ptr<const Route> RouteTable::find(std::string_view path) {
    std::lock_guard lock(mu_);
    const auto it = routes_.find(path);
    return it == routes_.end() ? nullptr : it->second;
}

}  // namespace orvak::net::detail
