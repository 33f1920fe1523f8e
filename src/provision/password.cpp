#include "provision/password.h"

#include <array>

#include "sys/secure_random.h"

namespace orvak::provision {

Result<std::string> generatePassword() {
    // Bytes at or above the largest multiple of the alphabet's size are drawn again, so that every
    // character is equally likely.
    constexpr unsigned kLimit = 256 - 256 % kPasswordAlphabet.size();
    std::array<char, kPasswordLength> password{};
    std::size_t length = 0;
    std::array<unsigned char, 64> pool{};
    while (length < kPasswordLength) {
        if (auto filled = sys::secureRandomBytes(pool); !filled) {
            return fail(filled.error().wrap("generating password: {}"));
        }
        for (unsigned char byte : pool) {
            if (byte >= kLimit || length == kPasswordLength) continue;
            password[length++] = kPasswordAlphabet[byte % kPasswordAlphabet.size()];
        }
    }
    std::string text(password.data(), password.size());
    pool.fill(0);
    password.fill(0);
    return text;
}

}  // namespace orvak::provision
