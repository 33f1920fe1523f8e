#include "trust/request_signature.h"

#include <array>
#include <charconv>
#include <memory>
#include <optional>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace orvak::trust {
namespace {

constexpr std::string_view kVersionPrefix = "v1=";
constexpr std::size_t kDigestBytes = 32;
using Digest = std::array<unsigned char, kDigestBytes>;

// The HMAC implementation, fetched once: it is immutable and shared by every thread.
EVP_MAC* hmacAlgorithm() {
    static const std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> algorithm(
        EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
    return algorithm.get();
}

// HMAC-SHA256 over the signed parts, fed one after another so that the body is not copied. An
// all-zero digest (which matches no real signature) stands for a failure of the library.
Digest signatureDigest(const WakeupKey& key, std::string_view timestamp, std::string_view method,
                       std::string_view target, std::string_view body) {
    Digest digest{};
    EVP_MAC* algorithm = hmacAlgorithm();
    if (algorithm == nullptr) return digest;
    const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(
        EVP_MAC_CTX_new(algorithm), &EVP_MAC_CTX_free);
    if (!context) return digest;
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(context.get(), key.bytes().data(), key.bytes().size(), params) != 1) {
        return digest;
    }
    bool fed = true;
    for (const std::string_view part :
         {timestamp, std::string_view("\n"), method, std::string_view("\n"), target,
          std::string_view("\n"), body}) {
        fed = fed &&
              EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(part.data()),
                             part.size()) == 1;
    }
    std::size_t length = 0;
    if (!fed || EVP_MAC_final(context.get(), digest.data(), &length, digest.size()) != 1 ||
        length != digest.size()) {
        return Digest{};
    }
    return digest;
}

std::string hexOf(const Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (const unsigned char byte : digest) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

int lowerHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The digest of a "v1=<64 lowercase hex>" header value.
std::optional<Digest> parseSignature(std::string_view value) {
    if (value.substr(0, kVersionPrefix.size()) != kVersionPrefix) return std::nullopt;
    value.remove_prefix(kVersionPrefix.size());
    if (value.size() != 2 * kDigestBytes) return std::nullopt;
    Digest digest{};
    for (std::size_t i = 0; i < kDigestBytes; ++i) {
        const int high = lowerHexDigit(value[2 * i]);
        const int low = lowerHexDigit(value[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        digest[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return digest;
}

// A timestamp header: decimal digits only (no sign, no blanks), within int64.
std::optional<std::int64_t> parseTimestamp(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return value;
}

std::uint64_t wordAt(const Digest& digest, std::size_t offset) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < 8; ++i) word = (word << 8) | digest[offset + i];
    return word;
}

}  // namespace

std::string requestSignature(const WakeupKey& key, std::int64_t timestamp, std::string_view method,
                             std::string_view target, std::string_view body) {
    const std::string stamp = std::to_string(timestamp);
    return std::string(kVersionPrefix) + hexOf(signatureDigest(key, stamp, method, target, body));
}

std::string requestTarget(std::string_view url) {
    if (const auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
        const auto end = url.find_first_of("/?");
        url.remove_prefix(end == std::string_view::npos ? url.size() : end);
    }
    if (url.empty() || url.front() == '?') return "/" + std::string(url);
    return std::string(url);
}

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void signRequest(const WakeupKey* key, net::HttpRequest& request, std::int64_t timestamp) {
    if (key == nullptr) return;
    const std::string method = request.method.empty() ? "GET" : request.method;
    request.headers.emplace_back(kTimestampHeader, std::to_string(timestamp));
    request.headers.emplace_back(
        kSignatureHeader,
        requestSignature(*key, timestamp, method, requestTarget(request.url), request.body));
}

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

Verdict SignatureVerifier::verify(const net::ServerRequest& request, std::int64_t now) {
    const std::string stampText = request.header(kTimestampHeader);
    const std::string signatureText = request.header(kSignatureHeader);
    if (stampText.empty() && signatureText.empty()) return Verdict::Unsigned;
    const auto timestamp = parseTimestamp(stampText);
    const auto given = parseSignature(signatureText);
    if (!timestamp || !given) return Verdict::BadSignature;
    const Digest expected =
        signatureDigest(key_, stampText, request.method, request.target, request.body);
    if (CRYPTO_memcmp(expected.data(), given->data(), kDigestBytes) != 0) {
        return Verdict::BadSignature;
    }
    const std::int64_t window = kSignatureWindow.count();
    if (*timestamp < now - window || *timestamp > now + window) return Verdict::Stale;

    const Seen seen{wordAt(expected, 0), wordAt(expected, 8)};
    std::lock_guard lock(mu_);
    expireLocked(now);
    if (!seen_.insert(seen).second) return Verdict::Replayed;
    expiry_.emplace(*timestamp + window, seen);
    return Verdict::Accepted;
}

void SignatureVerifier::expireLocked(std::int64_t now) {
    auto it = expiry_.begin();
    while (it != expiry_.end() && it->first < now) {
        seen_.erase(it->second);
        it = expiry_.erase(it);
    }
}

}  // namespace orvak::trust
