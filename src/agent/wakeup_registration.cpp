#include "agent/wakeup_registration.h"

#include <utility>

#include <fmt/format.h>

namespace orvak::agent {

RelayRefresher::Report refreshStatus(std::function<void(std::string_view)> status) {
    return [status = std::move(status)](const Result<void>& refreshed) {
        if (refreshed) {
            status("relay registration refreshed");
        } else {
            status(
                fmt::format("warning: relay re-register failed: {}", refreshed.error().message()));
        }
    };
}

}  // namespace orvak::agent
