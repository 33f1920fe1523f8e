#pragma once
// Bytes written as hexadecimal text and read back.

#include <span>
#include <string>
#include <string_view>

namespace orvak {

/// Which letters hex text may use when read.
enum class HexCase { Lower, Either };

/// `bytes` as lower-case hex, two characters a byte.
std::string toHex(std::span<const unsigned char> bytes);

/// Reads `text`, exactly two hex characters for each byte of `out`, into `out`; false (with `out`
/// unspecified) when the length is not that or a character is not a hex digit of `letters`.
bool fromHex(std::string_view text, std::span<unsigned char> out, HexCase letters);

}  // namespace orvak
