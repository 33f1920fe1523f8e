#include "relay/signature.h"

#include <array>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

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

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Digest> decodeHex(std::string_view text) {
    if (text.size() != 2 * kDigestSize) return std::nullopt;
    Digest digest{};
    for (std::size_t i = 0; i < kDigestSize; ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        digest[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return digest;
}

}  // namespace

bool secretsEqual(std::string_view given, std::string_view expected) {
    Digest a{};
    Digest b{};
    unsigned int length = 0;
    EVP_Digest(given.data(), given.size(), a.data(), &length, EVP_sha256(), nullptr);
    EVP_Digest(expected.data(), expected.size(), b.data(), &length, EVP_sha256(), nullptr);
    return CRYPTO_memcmp(a.data(), b.data(), kDigestSize) == 0;
}

std::string signBody(std::string_view secret, std::string_view body) {
    static constexpr char kHex[] = "0123456789abcdef";
    const Digest digest = hmacSha256(secret, body);
    std::string text;
    text.reserve(2 * kDigestSize);
    for (const unsigned char byte : digest) {
        text.push_back(kHex[byte >> 4]);
        text.push_back(kHex[byte & 0x0f]);
    }
    return text;
}

bool signatureMatches(std::string_view secret, std::string_view body, std::string_view signature) {
    const auto given = decodeHex(signature);
    if (!given) return false;
    const Digest expected = hmacSha256(secret, body);
    return CRYPTO_memcmp(expected.data(), given->data(), kDigestSize) == 0;
}

}  // namespace orvak::relay
