/*
 * Builds the callback that turns a refresh result into at most one log line, remembering in a flag
 * whether the refresh before it failed, so that a recovery is logged once.
 */
#include "dispatcher/relay_refresher.h"

#include <memory>
#include <utility>

#include "base/log.h"

namespace orvak::dispatcher {

shell::RelayRefresher::Report refreshLog(std::string relayBase, std::string url) {
    // Only the refresher's thread calls the report, one call at a time.
    auto lastFailed = std::make_shared<bool>(false);
    // The flag sits behind a shared pointer because this lambda is not mutable and could not
    // change a captured bool; copies of the callback share it too.
    return [relayBase = std::move(relayBase), url = std::move(url),
            lastFailed](const Result<std::string>& refreshed) {
        if (!refreshed) {
            *lastFailed = true;
            logf("dispatcher: relay re-register failed: {}", refreshed.error().message());
            return;
        }
        if (*refreshed == shell::kRegisteredAnswer) {
            logf("dispatcher: relay registration was gone; registered again relay={} url={}",
                 relayBase, url);
        } else if (*lastFailed) {
            logf("dispatcher: relay registration refreshed relay={} url={}", relayBase, url);
        }
        *lastFailed = false;
    };
}

}  // namespace orvak::dispatcher
