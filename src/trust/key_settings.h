#pragma once
// How services and one-shot commands take the wakeup key, and how a command reports a request
// the receiver refused for its signature.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http_client.h"
#include "trust/wakeup_key.h"

namespace orvak::trust {

/// The flag with which a service runs without a key, accepting unsigned requests.
inline constexpr std::string_view kAllowUnsignedFlag = "allow-unsigned-wakeups";

/// The keys a service runs with.
struct ServiceKeys {
    /// Signs the requests the service sends; nothing when no key is configured.
    std::optional<WakeupKey> signing;
    /// Requests that make the service act must carry a signature made with it; nothing when the
    /// service accepts unsigned requests (--allow-unsigned-wakeups).
    std::optional<WakeupKey> verifying;
    /// Where the key was found ("" without one).
    std::string source;
};

/// The keys of a service starting up (findWakeupKey with `explicitFile`). Without a key it fails
/// with a message naming the key settings, unless `allowUnsigned`; with `allowUnsigned` nothing is
/// verified (and a key, when found, still signs). A key setting that is not a key always fails.
Result<ServiceKeys> serviceKeys(bool allowUnsigned, const std::string& explicitFile = {});

/// The warning a service logs when it accepts unsigned requests.
std::string unsignedWarning();

/// The key of a one-shot command: the key found, or nothing (its requests go unsigned); a key
/// setting that is not a key is an error.
Result<std::optional<WakeupKey>> commandKey();

/// When `response` is a refusal for the request's signature (401 with {"error":"<reason>"}), the
/// error the command reports: "the <receiver> refused the request: <reason> — is <whose> wakeup
/// key the <receiver>'s?", or for an unsigned request a hint on where the key goes.
std::optional<Error> signatureRefusal(const net::HttpResponse& response, std::string_view receiver,
                                      std::string_view whose, bool wasSigned);

}  // namespace orvak::trust
