/*
 * Converts bytes to lower-case hex text and back, the reader filling a buffer whose size the
 * caller fixes in advance.
 */
#include "base/hex.h"

namespace orvak {
namespace {

int hexDigitValue(char c, HexCase letters) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Upper case counts only for HexCase::Either; under Lower, "AB" is refused.
    if (letters == HexCase::Either && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string toHex(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (const unsigned char byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

bool fromHex(std::string_view text, std::span<unsigned char> out, HexCase letters) {
    if (text.size() != 2 * out.size()) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = hexDigitValue(text[2 * i], letters);
        const int low = hexDigitValue(text[2 * i + 1], letters);
        // Pairs before the bad one are already stored in `out` by now.
        if (high < 0 || low < 0) return false;
        // "a5" gives 10 * 16 + 5 = 165.
        out[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

}  // namespace orvak
