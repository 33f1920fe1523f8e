#pragma once
// Webhook signatures: the lower-case hex HMAC-SHA256 of the exact body bytes, keyed with the
// shared secret.

#include <string>
#include <string_view>

namespace orvak::relay {

/// The lower-case hex HMAC-SHA256 of `body` keyed with `secret`.
std::string signBody(std::string_view secret, std::string_view body);

/// Whether `signature` (hex, either letter case) is the HMAC-SHA256 of `body` under `secret`. The
/// digests are compared in constant time; an empty or malformed signature never matches.
bool signatureMatches(std::string_view secret, std::string_view body, std::string_view signature);

/// The SHA-256 of `body`, its 32 bytes: what the relay remembers of a webhook it accepted.
std::string bodyDigest(std::string_view body);

/// Whether two secrets are equal, compared in constant time (over their SHA-256 digests, so that
/// not even the length is revealed).
bool secretsEqual(std::string_view given, std::string_view expected);

}  // namespace orvak::relay
