#pragma once
// How services and one-shot commands take the wakeup key, and how a command reports a request
// the receiver refused for its signature.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http_client.h"
#include "trust/role_keys.h"
#include "trust/wakeup_key.h"

namespace orvak::trust {

/// The flag with which a service runs without a key, accepting unsigned requests.
inline constexpr std::string_view kAllowUnsignedFlag = "allow-unsigned-wakeups";

/// The keys a service runs with.
struct ServiceKeys {
    /// The keys found, which sign what the service sends; nothing when no key is configured.
    std::optional<KeyRing> ring;
    /// Whether requests that make the service act must be signed (false with
    /// --allow-unsigned-wakeups).
    bool verifying = false;
};

/// The keys of the relay or the dispatcher starting up (findDeploymentKeys with `explicitFile`).
/// Without a key it fails with a message naming the key settings, unless `allowUnsigned`; with
/// `allowUnsigned` nothing is verified (and a key, when found, still signs). A key setting that
/// is not a key always fails.
Result<ServiceKeys> serviceKeys(bool allowUnsigned, const std::string& explicitFile = {});

/// The keys of slot `slot`'s listener starting up (findSlotKeys), with the same rules.
Result<ServiceKeys> slotServiceKeys(std::string_view slot, bool allowUnsigned);

/// The warning a service logs when it accepts unsigned requests.
std::string unsignedWarning();

/// What a one-shot command signs with: a key, or nothing (its requests go unsigned).
using CommandKey = Result<std::optional<WakeupKey>>;

/// The key of a one-shot command acting for slot `slot` (`agent done`, `dispatcher free`): the
/// slot's own key or one derived from the deployment key; a key setting that is not a key is an
/// error.
CommandKey slotCommandKey(std::string_view slot);

/// The key of a one-shot command speaking for the deployment to the dispatcher (`dispatcher
/// broadcast`): the dispatcher key derived from the deployment key; holding only a slot key is
/// an error.
CommandKey dispatcherCommandKey();

/// When `response` is a refusal for the request's signature (401 with {"error":"<reason>"}), the
/// error the command reports: "the <receiver> refused the request: <reason> — is <whose> wakeup
/// key the <receiver>'s?", or for an unsigned request a hint on where the key goes.
std::optional<Error> signatureRefusal(const net::HttpResponse& response, std::string_view receiver,
                                      std::string_view whose, bool wasSigned);

}  // namespace orvak::trust
