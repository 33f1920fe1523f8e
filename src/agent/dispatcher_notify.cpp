/*
 * Sends a slot's notifications to the dispatcher as signed JSON posts and turns refusals into
 * errors. notifyDispatcherDone runs its whole exchange itself, while a caller reporting an opened
 * pull request combines parsePrNumber, openedPrBody and postToDispatcher and checks the status on
 * its own.
 */
#include "agent/dispatcher_notify.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/terminal_text.h"
#include "net/rest_client.h"
#include "shell/int_scan.h"
#include "shell/unknown_slot.h"
#include "trust/key_settings.h"
#include "trust/signed_post.h"

namespace orvak::agent {

Result<net::HttpResponse> postToDispatcher(const std::string& url, std::string body,
                                           std::string_view slot) {
    return trust::postSigned(url, std::move(body), trust::slotCommandKey(slot), "dispatcher",
                             "this slot's");
}

Error httpStatusError(const net::HttpResponse& response) {
    const auto unknown = shell::unknownSlotMessage(response.body);
    return Error(fmt::format("HTTP {}: {}", response.status,
                             unknown ? *unknown : serverBodyForMessage(response.body)),
                 net::statusKind(response.status));
}

Result<void> notifyDispatcherDone(const std::string& dispatcherUrl, const std::string& slot) {
    const auto response = postToDispatcher(dispatcherUrl + "/slot/free",
                                           json::write(nlohmann::json{{"slot", slot}}), slot);
    if (!response) {
        return fail(response.error());
    }
    // A redirect status counts as a refusal too: 302 fails like 404, while 204 passes.
    if (response->status >= 300) {
        return fail(httpStatusError(*response));
    }
    return ok();
}

std::string openedPrBody(std::int64_t pr, const std::string& slot) {
    return json::write(nlohmann::json{{"pr", pr}, {"slot", slot}});
}

std::optional<std::int64_t> parsePrNumber(std::string_view text) {
    const auto number = shell::scanInteger(text, shell::IntegerSyntax::Prefixed);
    // Zero and negative numbers scan well but name no pull request, so "0" and "-5" give nothing
    // while "0x10" gives 16.
    if (!number || *number <= 0) {
        return std::nullopt;
    }
    return number;
}

}  // namespace orvak::agent
