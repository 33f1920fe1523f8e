#include "base/invisible_characters.h"

#include <cstddef>

namespace orvak {
namespace {

struct Range {
    char32_t first;
    char32_t last;
};

template <std::size_t N>
bool inRanges(char32_t rune, const Range (&ranges)[N]) noexcept {
    for (const Range& range : ranges) {
        if (rune >= range.first && rune <= range.last) return true;
    }
    return false;
}

constexpr Range kInvisible[] = {
    {0x061C, 0x061C},    // Arabic letter mark
    {0x200B, 0x200C},    // zero-width space, zero-width non-joiner
    {0x200E, 0x200F},    // left-to-right and right-to-left marks
    {0x202A, 0x202E},    // embeddings, pop, overrides
    {0x2060, 0x2064},    // word joiner, invisible operators
    {0x2066, 0x2069},    // isolates
    {0xFEFF, 0xFEFF},    // byte order mark (zero-width no-break space)
    {0xE0000, 0xE007F},  // tags
};

// The blocks emoji are drawn from; a joiner between two of these is part of the picture.
constexpr Range kEmoji[] = {
    {0x00A9, 0x00A9}, {0x00AE, 0x00AE}, {0x203C, 0x203C},   {0x2049, 0x2049}, {0x2122, 0x2122},
    {0x2139, 0x2139}, {0x2194, 0x21AA}, {0x2300, 0x23FF},   {0x24C2, 0x24C2}, {0x25AA, 0x25FE},
    {0x2600, 0x27BF}, {0x2934, 0x2935}, {0x2B00, 0x2BFF},   {0x3030, 0x3030}, {0x303D, 0x303D},
    {0x3297, 0x3297}, {0x3299, 0x3299}, {0x1F000, 0x1FAFF},
};

}  // namespace

bool isInvisibleCharacter(char32_t rune) noexcept { return inRanges(rune, kInvisible); }

bool isEmojiPiece(char32_t rune) noexcept { return inRanges(rune, kEmoji); }

}  // namespace orvak
