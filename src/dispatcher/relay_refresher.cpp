#include "dispatcher/relay_refresher.h"

#include <utility>

#include "base/log.h"

namespace orvak::dispatcher {

shell::RelayRefresher::Report refreshLog(std::string relayBase, std::string url) {
    return [relayBase = std::move(relayBase), url = std::move(url)](const Result<void>& refreshed) {
        if (refreshed) {
            logf("dispatcher: relay registration refreshed relay={} url={}", relayBase, url);
        } else {
            logf("dispatcher: relay re-register failed: {}", refreshed.error().message());
        }
    };
}

}  // namespace orvak::dispatcher
