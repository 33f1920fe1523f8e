/*
 * Helpers around a single request to a dispatcher: the URL is checked before use, the post is
 * signed, and an error can be given a hint about --url. A caller that builds its own address, as
 * `dispatcher broadcast` does, needs only the post.
 */
#include "dispatcher/dispatcher_client.h"

#include <utility>

#include "shell/service_url.h"
#include "trust/signed_post.h"

namespace orvak::dispatcher {

Result<std::string> dispatcherUrl(const cli::Command& command) {
    std::string url = command.flagString("url");
    if (auto checked = shell::checkServiceUrl("url", url); !checked) return fail(checked.error());
    return url;
}

Error dispatcherCallError(const cli::Command& command, Error error) {
    // flagChanged lets the hint tell a --url given by the operator from the default.
    return shell::withSettingHint(
        std::move(error), kDispatcherUrlSetting,
        shell::settingOrigin(kDispatcherUrlSetting, command.flagChanged("url")));
}

Result<net::HttpResponse> postToLocalDispatcher(const std::string& url, std::string body,
                                                trust::CommandKey key) {
    return trust::postSigned(url, std::move(body), std::move(key), "dispatcher", "this host's",
                             "posting to dispatcher");
}

}  // namespace orvak::dispatcher
