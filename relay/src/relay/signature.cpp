/*
 * Computes SHA-256 digests and HMAC-SHA256 signatures with OpenSSL and compares them in constant
 * time. signBody and signatureMatches share hmacSha256, so signing and checking cannot drift
 * apart. Comparison works on the raw 32 bytes and not on hex text, which is what lets either
 * letter case match.
 */
#include "relay/signature.h"

#include <array>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/hex.h"

namespace orvak::relay {
namespace {

constexpr std::size_t kDigestSize = 32;
using Digest = std::array<unsigned char, kDigestSize>;

Digest hmacSha256(std::string_view secret, std::string_view body) {
    Digest digest{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest.data(), &length);
    return digest;
}

}  // namespace

std::string bodyDigest(std::string_view body) {
    Digest digest{};
    unsigned int length = 0;
    EVP_Digest(body.data(), body.size(), digest.data(), &length, EVP_sha256(), nullptr);
    // The digest may contain zero bytes, so the string is built with an explicit size.
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

bool secretsEqual(std::string_view given, std::string_view expected) {
    Digest a{};
    Digest b{};
    unsigned int length = 0;
    EVP_Digest(given.data(), given.size(), a.data(), &length, EVP_sha256(), nullptr);
    EVP_Digest(expected.data(), expected.size(), b.data(), &length, EVP_sha256(), nullptr);
    // Both sides are 32 bytes whatever the inputs' lengths, as CRYPTO_memcmp needs.
    return CRYPTO_memcmp(a.data(), b.data(), kDigestSize) == 0;
}

std::string signBody(std::string_view secret, std::string_view body) {
    return toHex(hmacSha256(secret, body));
}

bool signatureMatches(std::string_view secret, std::string_view body, std::string_view signature) {
    Digest given{};
    // Text that does not decode is refused before any HMAC is computed.
    if (!fromHex(signature, given, HexCase::Either)) return false;
    const Digest expected = hmacSha256(secret, body);
    return CRYPTO_memcmp(expected.data(), given.data(), kDigestSize) == 0;
}

}  // namespace orvak::relay
