/*
 * Signs outgoing requests and verifies incoming ones with an HMAC over timestamp, method, target
 * and body, plus a nonce in the version 2 form. Both sides build the message through the same two
 * digest helpers, so a change of layout there changes what every peer must compute. The sender
 * renders the digest as hex behind a version prefix; the verifier reads that prefix to choose the
 * layout, recomputes the digest, and then applies the time window and the replay check. KeyedHmac
 * carries the key schedule, so a long-lived verifier does that work once.
 */
#include "trust/request_signature.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <memory>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/hex.h"
#include "base/text.h"
#include "sys/secure_random.h"

namespace orvak::trust {
namespace {

constexpr std::string_view kVersionPrefix = "v1=";
constexpr std::string_view kNonceVersionPrefix = "v2=";
constexpr std::size_t kNonceBytes = 16;
// Wider than what newNonce produces: its 16 random bytes make 32 characters.
constexpr std::size_t kMaxNonceChars = 64;
constexpr std::size_t kDigestBytes = 32;
using Digest = std::array<unsigned char, kDigestBytes>;

// SHA-256, fetched once: it is immutable and shared by every thread.
const EVP_MD* sha256() {
    // A function-local static is initialised once even when threads race to it. The result is null
    // if the fetch fails, which padded() tests for.
    static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> digest(
        EVP_MD_fetch(nullptr, "SHA256", nullptr), &EVP_MD_free);
    return digest.get();
}

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
// SHA-256's block size. The 32-byte key fits in it, so it is padded with zeros and not hashed
// first, as HMAC requires for keys longer than a block.
constexpr std::size_t kBlockBytes = 64;

}  // namespace

// HMAC-SHA256 (RFC 2104) keyed with one key: the hashes of the key's inner and outer pad blocks
// are computed once, and each message continues from copies of them.
class KeyedHmac {
public:
    explicit KeyedHmac(const WakeupKey& key)
        : inner_(padded(key, 0x36)), outer_(padded(key, 0x5c)) {}

    // The MAC of the parts, fed one after another so that the body is not copied. An all-zero
    // digest (which matches no real signature) stands for a failure of the library.
    Digest digest(std::initializer_list<std::string_view> parts) const {
        Digest innerDigest{};
        Digest mac{};
        if (!inner_ || !outer_) return mac;
        DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // Works on a copy because finalising a context ends its use, and inner_ has to serve later
        // messages.
        if (!context || EVP_MD_CTX_copy_ex(context.get(), inner_.get()) != 1) return mac;
        for (const std::string_view part : parts) {
            if (EVP_DigestUpdate(context.get(), part.data(), part.size()) != 1) return mac;
        }
        // The one context does both passes: once the inner digest is out, copying outer_ over it
        // replaces its state, and the inner digest becomes the outer hash's message.
        if (EVP_DigestFinal_ex(context.get(), innerDigest.data(), nullptr) != 1 ||
            EVP_MD_CTX_copy_ex(context.get(), outer_.get()) != 1 ||
            EVP_DigestUpdate(context.get(), innerDigest.data(), innerDigest.size()) != 1 ||
            EVP_DigestFinal_ex(context.get(), mac.data(), nullptr) != 1) {
            return Digest{};
        }
        return mac;
    }

private:
    // A SHA-256 context that has taken the key (zero-padded to a block) XORed with `pad`; null
    // when the library fails.
    static DigestContext padded(const WakeupKey& key, unsigned char pad) {
        std::array<unsigned char, kBlockBytes> block{};
        std::copy(key.bytes().begin(), key.bytes().end(), block.begin());
        for (unsigned char& byte : block) byte ^= pad;
        DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        if (!context || sha256() == nullptr ||
            EVP_DigestInit_ex(context.get(), sha256(), nullptr) != 1 ||
            EVP_DigestUpdate(context.get(), block.data(), block.size()) != 1) {
            // A null context is how the constructor reports failure; digest() tests for it before
            // each use.
            context.reset();
        }
        // The block is the key XORed with a known constant, so it reveals the key. OPENSSL_cleanse
        // is used because an ordinary fill of a dying array may be optimised away.
        OPENSSL_cleanse(block.data(), block.size());
        return context;
    }

    // Only copied from after construction, so concurrent checks share them without a lock.
    const DigestContext inner_;
    const DigestContext outer_;
};

namespace {

Digest signatureDigest(const KeyedHmac& hmac, std::string_view timestamp, std::string_view method,
                       std::string_view target, std::string_view body) {
    // The newlines mark where one field ends, so that characters cannot move between method and
    // target and still give the same message. The body comes last and may contain newlines itself.
    return hmac.digest({timestamp, "\n", method, "\n", target, "\n", body});
}

// The version 2 digest, with the nonce; its leading "v2" line keeps it apart from version 1's.
Digest nonceSignatureDigest(const KeyedHmac& hmac, std::string_view timestamp,
                            std::string_view nonce, std::string_view method,
                            std::string_view target, std::string_view body) {
    // A version 1 message that verify() hashes begins with a digit, as its timestamp is digits
    // only, so it cannot equal one that begins with "v2".
    return hmac.digest({"v2\n", timestamp, "\n", nonce, "\n", method, "\n", target, "\n", body});
}

// The digest of a "<prefix><64 lowercase hex>" header value.
std::optional<Digest> parseSignature(std::string_view value, std::string_view prefix) {
    if (value.substr(0, prefix.size()) != prefix) return std::nullopt;
    value.remove_prefix(prefix.size());
    Digest digest{};
    // Accepting lowercase only leaves each digest a single spelling.
    if (!fromHex(value, digest, HexCase::Lower)) return std::nullopt;
    return digest;
}

// A nonce header: 1 to 64 lowercase hex characters.
bool validNonce(std::string_view nonce) {
    return !nonce.empty() && nonce.size() <= kMaxNonceChars &&
           nonce.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A timestamp header: decimal digits only (no sign, no blanks), within int64.
std::optional<std::int64_t> parseTimestamp(std::string_view text) {
    // Eighteen digits reach at most 999999999999999999, below the int64 limit of about 9.22e18, so
    // the value cannot overflow and verify() has headroom when it adds the window.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // std::from_chars accepts a leading minus, so "-5" gets this far and is rejected here.
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return value;
}

// The first value of the named header, without copying it; "" when absent.
std::string_view headerValue(const net::ServerRequest& request, std::string_view name) {
    // The view points into the request's own header storage and is valid only while the request
    // lives. With a repeated header the first one counts.
    for (const auto& [key, value] : request.headers) {
        if (equalFoldAscii(key, name)) return value;
    }
    return {};
}

// Reads eight bytes with the most significant first: 0, 0, 0, 0, 0, 0, 1, 2 gives 258. The caller
// keeps offset + 8 within the digest.
std::uint64_t wordAt(const Digest& digest, std::size_t offset) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < 8; ++i) word = (word << 8) | digest[offset + i];
    return word;
}

}  // namespace

std::string requestSignature(const WakeupKey& key, std::int64_t timestamp, std::string_view method,
                             std::string_view target, std::string_view body) {
    const std::string stamp = std::to_string(timestamp);
    const KeyedHmac hmac(key);
    return std::string(kVersionPrefix) + toHex(signatureDigest(hmac, stamp, method, target, body));
}

std::string requestSignature(const WakeupKey& key, std::int64_t timestamp, std::string_view nonce,
                             std::string_view method, std::string_view target,
                             std::string_view body) {
    const std::string stamp = std::to_string(timestamp);
    const KeyedHmac hmac(key);
    return std::string(kNonceVersionPrefix) +
           toHex(nonceSignatureDigest(hmac, stamp, nonce, method, target, body));
}

// Makes otherwise identical requests differ. Without a nonce, two equal requests signed in the
// same second have the same digest, and the verifier takes the second for a replay. An empty
// result means no random bytes were available.
std::string newNonce() {
    std::array<unsigned char, kNonceBytes> bytes{};
    if (!sys::secureRandomBytes(bytes)) return "";
    return toHex(bytes);
}

namespace {

// The timestamp, nonce and signature headers of one request; without a nonce (no random bytes
// to be had) the version 1 form.
net::HttpHeaders signatureHeaders(const WakeupKey& key, std::int64_t timestamp,
                                  std::string_view method, std::string_view target,
                                  std::string_view body) {
    const std::string nonce = newNonce();
    // The header and the signed message both use std::to_string of the same value. They must agree
    // byte for byte, because the verifier hashes the header's text as received.
    net::HttpHeaders headers{{std::string(kTimestampHeader), std::to_string(timestamp)}};
    if (nonce.empty()) {
        headers.emplace_back(kSignatureHeader,
                             requestSignature(key, timestamp, method, target, body));
    } else {
        headers.emplace_back(kNonceHeader, nonce);
        headers.emplace_back(kSignatureHeader,
                             requestSignature(key, timestamp, nonce, method, target, body));
    }
    return headers;
}

}  // namespace

WakeupKey::Bytes keyedDigest(const WakeupKey& key, std::string_view message) {
    // Equal sizes mean the copy below fills the result exactly.
    static_assert(WakeupKey::kBytes == kDigestBytes);
    const Digest digest = KeyedHmac(key).digest({message});
    WakeupKey::Bytes bytes{};
    std::copy(digest.begin(), digest.end(), bytes.begin());
    return bytes;
}

std::string requestTarget(std::string_view url) {
    // The fragment goes first, since it is not sent to the server and a '/' inside it would
    // otherwise be taken for the start of the path.
    if (const auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
        const auto end = url.find_first_of("/?");
        url.remove_prefix(end == std::string_view::npos ? url.size() : end);
    }
    if (url.empty() || url.front() == '?') return "/" + std::string(url);
    return std::string(url);
}

// Wall-clock time, because sender and receiver compare it across machines; a steady clock has no
// common origin.
std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Call it once method, URL and body are final, as changing any of them afterwards invalidates the
// signature. Headers are appended, and headerValue reads the first match, so signing the same
// request again does not replace the earlier signature.
void signRequest(const WakeupKey* key, net::HttpRequest& request, std::int64_t timestamp) {
    if (key == nullptr) return;
    const std::string method = request.method.empty() ? "GET" : request.method;
    for (auto& header :
         signatureHeaders(*key, timestamp, method, requestTarget(request.url), request.body)) {
        request.headers.push_back(std::move(header));
    }
}

// Without a key the result is an empty function. Otherwise the time and nonce are taken at each
// call, so every call gives a fresh signature, even for the same request.
net::ComputedHeaders signingHeaders(std::optional<WakeupKey> key) {
    if (!key) return {};
    return [key = *key](std::string_view method, std::string_view target, std::string_view body) {
        return signatureHeaders(key, unixNow(), method, target, body);
    };
}

// These strings travel in the 401 body and are compared by signatureRefusal on the sending side,
// besides labelling the metrics, so rewording one affects peers.
std::string_view verdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::Accepted:
            return "accepted";
        case Verdict::Unsigned:
            return "unsigned";
        case Verdict::BadSignature:
            return "bad signature";
        case Verdict::Stale:
            return "stale";
        case Verdict::Replayed:
            return "replayed";
    }
    return "bad signature";
}

// Checks run from form to signature to time to replay. The replay table comes last so that only
// correctly signed, timely requests take up space in it.
Verdict SignatureVerifier::verify(const net::ServerRequest& request, std::int64_t now) {
    const std::string_view stampText = headerValue(request, kTimestampHeader);
    const std::string_view signatureText = headerValue(request, kSignatureHeader);
    // Both headers must be absent to count as unsigned; a request with just one of them goes on
    // and ends as a bad signature.
    if (stampText.empty() && signatureText.empty()) return Verdict::Unsigned;
    const auto timestamp = parseTimestamp(stampText);
    const std::string_view nonce = headerValue(request, kNonceHeader);
    const bool withNonce =
        signatureText.substr(0, kNonceVersionPrefix.size()) == kNonceVersionPrefix;
    const auto given =
        parseSignature(signatureText, withNonce ? kNonceVersionPrefix : kVersionPrefix);
    if (!timestamp || !given || (withNonce && !validNonce(nonce))) return Verdict::BadSignature;
    const Digest expected =
        withNonce
            ? nonceSignatureDigest(*hmac_, stampText, nonce, request.method, request.target,
                                   request.body)
            : signatureDigest(*hmac_, stampText, request.method, request.target, request.body);
    // Compares in time that does not depend on where the digests differ, so the response time does
    // not show how much of a guess was right.
    if (CRYPTO_memcmp(expected.data(), given->data(), kDigestBytes) != 0) {
        return Verdict::BadSignature;
    }
    // Both ends are inclusive: with a window of 300 and now at 1000, timestamps 700 to 1300 pass
    // unless they predate notBefore_.
    const std::int64_t window = kSignatureWindow.count();
    // Nothing dated before this receiver started: what an earlier run accepted cannot come again.
    if (*timestamp < now - window || *timestamp > now + window || *timestamp < notBefore_) {
        return Verdict::Stale;
    }

    const SignatureId id{wordAt(expected, 0), wordAt(expected, 8)};
    // Equal signatures land in the same shard, so looking up and recording under its one lock lets
    // just one of two simultaneous copies through. Different signatures mostly take different
    // locks.
    Shard& shard = shards_[id.high % kShards];
    std::lock_guard lock(shard.mu);
    // The id lives exactly as long as the timestamp is acceptable: stamped 1000 with a window of
    // 300, it is still held at 1300, and from 1301 the request is stale anyway.
    if (!shard.seen.insert(id, *timestamp + window, now)) return Verdict::Replayed;
    return Verdict::Accepted;
}

SignatureVerifier::SignatureVerifier(WakeupKey key, std::int64_t notBefore)
    : hmac_(std::make_unique<KeyedHmac>(key)), notBefore_(notBefore) {}

// Defined here because destroying the owned KeyedHmac needs its complete type, which this file
// provides.
SignatureVerifier::~SignatureVerifier() = default;

}  // namespace orvak::trust
