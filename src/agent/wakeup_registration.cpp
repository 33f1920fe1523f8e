#include "agent/wakeup_registration.h"

#include <utility>

#include <fmt/format.h>

namespace orvak::agent {

RelayRefresher::Report refreshStatus(std::function<void(std::string_view)> status) {
    return [status = std::move(status)](const Result<std::string>& refreshed) {
        if (refreshed) {
            // "registered": the relay had lost it (a restart on an empty store, a removal).
            status(*refreshed == shell::kRegisteredAnswer
                       ? "relay registration was gone; registered again"
                       : "relay registration refreshed");
        } else {
            status(
                fmt::format("warning: relay re-register failed: {}", refreshed.error().message()));
        }
    };
}

}  // namespace orvak::agent
