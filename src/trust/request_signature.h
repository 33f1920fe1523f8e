#pragma once
// Signed requests between orvak's services. The sender adds three headers:
//   X-Orvak-Timestamp: <unix seconds, decimal>
//   X-Orvak-Nonce: <1 to 64 lowercase hex characters, new for every request>
//   X-Orvak-Signature: v2=<64 lowercase hex>
// where the signature is HMAC-SHA256, keyed with the role's key's 32 bytes, over
//   "v2" "\n" <timestamp> "\n" <nonce> "\n" <METHOD> "\n" <request target as sent: path and
//   query> "\n" <body bytes>.
// The nonce tells two identical requests of one second apart. Senders without it send no nonce
// header and "v1=<hex>" over <timestamp> "\n" <METHOD> "\n" <target> "\n" <body>, which is still
// accepted. The receiver verifies before it parses anything, refuses a timestamp more than five
// minutes from its clock or from before the receiver started (so that a restart needs no stored
// memory of what it accepted), and refuses a signature it has already accepted.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "net/http_server.h"
#include "net/rest_client.h"
#include "trust/replay_set.h"
#include "trust/wakeup_key.h"

namespace orvak::trust {

inline constexpr std::string_view kTimestampHeader = "X-Orvak-Timestamp";
inline constexpr std::string_view kSignatureHeader = "X-Orvak-Signature";
inline constexpr std::string_view kNonceHeader = "X-Orvak-Nonce";

/// How far a request's timestamp may be from the receiver's clock, either way.
inline constexpr std::chrono::seconds kSignatureWindow{300};

/// The X-Orvak-Signature value ("v1=" and 64 lowercase hex characters) of one request without a
/// nonce.
std::string requestSignature(const WakeupKey& key, std::int64_t timestamp, std::string_view method,
                             std::string_view target, std::string_view body);

/// The X-Orvak-Signature value ("v2=" and 64 lowercase hex characters) of one request with
/// `nonce`.
std::string requestSignature(const WakeupKey& key, std::int64_t timestamp, std::string_view nonce,
                             std::string_view method, std::string_view target,
                             std::string_view body);

/// A new nonce: 32 lowercase hex characters of random bytes; "" when the system has none to give
/// (the request is then signed in the version 1 form).
std::string newNonce();

/// HMAC-SHA256 of `message` keyed with `key`'s 32 bytes.
WakeupKey::Bytes keyedDigest(const WakeupKey& key, std::string_view message);

/// The request target an HTTP client sends for `url`: its path (at least "/") and query, without
/// scheme, authority and fragment.
std::string requestTarget(std::string_view url);

/// The current time in whole Unix seconds.
std::int64_t unixNow();

/// Adds the timestamp, nonce and signature headers to `request`, whose method, URL and body must
/// be final. Without a key (`key` null) the request is left unsigned.
void signRequest(const WakeupKey* key, net::HttpRequest& request,
                 std::int64_t timestamp = unixNow());

/// The headers that sign a request (net::RestOptions::computedHeaders), computed from its final
/// method, target and body with `key` at the time of sending; with no key, no headers.
net::ComputedHeaders signingHeaders(std::optional<WakeupKey> key);

/// Why a request was refused; Accepted when it was not.
enum class Verdict { Accepted, Unsigned, BadSignature, Stale, Replayed };

/// The short name of a refusal, as the 401 answer and the metrics carry it ("unsigned",
/// "bad signature", "stale", "replayed").
std::string_view verdictName(Verdict verdict);

class KeyedHmac;

/// Checks signed requests against one key and remembers the signatures it accepted within the
/// window, so that a captured request cannot be sent again. Safe to call from any thread.
class SignatureVerifier {
public:
    /// Refuses as stale what is dated before `notBefore` (Unix seconds; by default now: the
    /// receiver's start).
    explicit SignatureVerifier(WakeupKey key, std::int64_t notBefore = unixNow());
    ~SignatureVerifier();
    SignatureVerifier(const SignatureVerifier&) = delete;
    SignatureVerifier& operator=(const SignatureVerifier&) = delete;

    /// The verdict on `request` at `now` (Unix seconds); Accepted records the signature.
    Verdict verify(const net::ServerRequest& request, std::int64_t now = unixNow());

private:
    // The signatures accepted within the window, split by their first bits so that requests
    // checked at the same time rarely wait for each other.
    struct alignas(64) Shard {
        std::mutex mu;
        ReplaySet seen;
    };
    static constexpr std::size_t kShards = 16;

    const std::unique_ptr<const KeyedHmac> hmac_;
    const std::int64_t notBefore_;
    std::array<Shard, kShards> shards_;
};

}  // namespace orvak::trust
