/*
 * Upper-cases UTF-8 text one rune at a time with a table of ranges in place of the locale
 * functions, so the result does not depend on the process's locale. toUpper decodes a rune, passes
 * it to upperRune and appends the mapped rune to a new string. upperRune finds the single range
 * that could hold the rune by binary search, then checks that the rune really lies in it before
 * adding the range's offset. The search depends on the table being sorted by first rune with no
 * overlaps. The table is constant and there is no other shared state, so calls may run in
 * parallel.
 */
#include "provision/upper_case.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/text.h"

namespace orvak::provision {
namespace {

// Runs of runes lo..hi whose upper case is the rune plus `delta`; with `everyOther` only lo,
// lo+2, ... map (the others of the run are the upper-case letters of alternating pairs).
struct UpperRange {
    // First rune of the run and the only field the search compares. Entries must ascend by it and
    // must not overlap, because upperRune looks at just one entry: the last whose lo is not above
    // the rune.
    char32_t lo;
    // Last rune of the run, inclusive; a run of one rune has hi equal to lo.
    char32_t hi;
    // Signed, since the upper case can lie on either side: U+00FF has +121 and becomes U+0178,
    // while U+017F has -300 and becomes U+0053, a plain S.
    std::int32_t delta;
    // Counted from lo, so lo itself must be a rune that maps. In the run 0x0101 to 0x012F, U+0103
    // is at offset 2 and becomes U+0102, while U+0102 at offset 1 stays. The delta need not be -1:
    // U+1F51 becomes U+1F59 and U+1F52 stays.
    bool everyOther;
};

// Every rune with a simple upper-case mapping (Unicode 14), in ascending order.
constexpr std::array kUpperRanges = std::to_array<UpperRange>({
    {0x0061, 0x007A, -32, false},    {0x00B5, 0x00B5, 743, false},
    {0x00E0, 0x00F6, -32, false},    {0x00F8, 0x00FE, -32, false},
    {0x00FF, 0x00FF, 121, false},    {0x0101, 0x012F, -1, true},
    {0x0131, 0x0131, -232, false},   {0x0133, 0x0137, -1, true},
    {0x013A, 0x0148, -1, true},      {0x014B, 0x0177, -1, true},
    {0x017A, 0x017E, -1, true},      {0x017F, 0x017F, -300, false},
    {0x0180, 0x0180, 195, false},    {0x0183, 0x0185, -1, true},
    {0x0188, 0x0188, -1, false},     {0x018C, 0x018C, -1, false},
    {0x0192, 0x0192, -1, false},     {0x0195, 0x0195, 97, false},
    {0x0199, 0x0199, -1, false},     {0x019A, 0x019A, 163, false},
    {0x019E, 0x019E, 130, false},    {0x01A1, 0x01A5, -1, true},
    {0x01A8, 0x01A8, -1, false},     {0x01AD, 0x01AD, -1, false},
    {0x01B0, 0x01B0, -1, false},     {0x01B4, 0x01B6, -1, true},
    {0x01B9, 0x01B9, -1, false},     {0x01BD, 0x01BD, -1, false},
    {0x01BF, 0x01BF, 56, false},     {0x01C5, 0x01C5, -1, false},
    {0x01C6, 0x01C6, -2, false},     {0x01C8, 0x01C8, -1, false},
    {0x01C9, 0x01C9, -2, false},     {0x01CB, 0x01CB, -1, false},
    {0x01CC, 0x01CC, -2, false},     {0x01CE, 0x01DC, -1, true},
    {0x01DD, 0x01DD, -79, false},    {0x01DF, 0x01EF, -1, true},
    {0x01F2, 0x01F2, -1, false},     {0x01F3, 0x01F3, -2, false},
    {0x01F5, 0x01F5, -1, false},     {0x01F9, 0x021F, -1, true},
    {0x0223, 0x0233, -1, true},      {0x023C, 0x023C, -1, false},
    {0x023F, 0x0240, 10815, false},  {0x0242, 0x0242, -1, false},
    {0x0247, 0x024F, -1, true},      {0x0250, 0x0250, 10783, false},
    {0x0251, 0x0251, 10780, false},  {0x0252, 0x0252, 10782, false},
    {0x0253, 0x0253, -210, false},   {0x0254, 0x0254, -206, false},
    {0x0256, 0x0257, -205, false},   {0x0259, 0x0259, -202, false},
    {0x025B, 0x025B, -203, false},   {0x025C, 0x025C, 42319, false},
    {0x0260, 0x0260, -205, false},   {0x0261, 0x0261, 42315, false},
    {0x0263, 0x0263, -207, false},   {0x0265, 0x0265, 42280, false},
    {0x0266, 0x0266, 42308, false},  {0x0268, 0x0268, -209, false},
    {0x0269, 0x0269, -211, false},   {0x026A, 0x026A, 42308, false},
    {0x026B, 0x026B, 10743, false},  {0x026C, 0x026C, 42305, false},
    {0x026F, 0x026F, -211, false},   {0x0271, 0x0271, 10749, false},
    {0x0272, 0x0272, -213, false},   {0x0275, 0x0275, -214, false},
    {0x027D, 0x027D, 10727, false},  {0x0280, 0x0280, -218, false},
    {0x0282, 0x0282, 42307, false},  {0x0283, 0x0283, -218, false},
    {0x0287, 0x0287, 42282, false},  {0x0288, 0x0288, -218, false},
    {0x0289, 0x0289, -69, false},    {0x028A, 0x028B, -217, false},
    {0x028C, 0x028C, -71, false},    {0x0292, 0x0292, -219, false},
    {0x029D, 0x029D, 42261, false},  {0x029E, 0x029E, 42258, false},
    {0x0345, 0x0345, 84, false},     {0x0371, 0x0373, -1, true},
    {0x0377, 0x0377, -1, false},     {0x037B, 0x037D, 130, false},
    {0x03AC, 0x03AC, -38, false},    {0x03AD, 0x03AF, -37, false},
    {0x03B1, 0x03C1, -32, false},    {0x03C2, 0x03C2, -31, false},
    {0x03C3, 0x03CB, -32, false},    {0x03CC, 0x03CC, -64, false},
    {0x03CD, 0x03CE, -63, false},    {0x03D0, 0x03D0, -62, false},
    {0x03D1, 0x03D1, -57, false},    {0x03D5, 0x03D5, -47, false},
    {0x03D6, 0x03D6, -54, false},    {0x03D7, 0x03D7, -8, false},
    {0x03D9, 0x03EF, -1, true},      {0x03F0, 0x03F0, -86, false},
    {0x03F1, 0x03F1, -80, false},    {0x03F2, 0x03F2, 7, false},
    {0x03F3, 0x03F3, -116, false},   {0x03F5, 0x03F5, -96, false},
    {0x03F8, 0x03F8, -1, false},     {0x03FB, 0x03FB, -1, false},
    {0x0430, 0x044F, -32, false},    {0x0450, 0x045F, -80, false},
    {0x0461, 0x0481, -1, true},      {0x048B, 0x04BF, -1, true},
    {0x04C2, 0x04CE, -1, true},      {0x04CF, 0x04CF, -15, false},
    {0x04D1, 0x052F, -1, true},      {0x0561, 0x0586, -48, false},
    {0x10D0, 0x10FA, 3008, false},   {0x10FD, 0x10FF, 3008, false},
    {0x13F8, 0x13FD, -8, false},     {0x1C80, 0x1C80, -6254, false},
    {0x1C81, 0x1C81, -6253, false},  {0x1C82, 0x1C82, -6244, false},
    {0x1C83, 0x1C84, -6242, false},  {0x1C85, 0x1C85, -6243, false},
    {0x1C86, 0x1C86, -6236, false},  {0x1C87, 0x1C87, -6181, false},
    {0x1C88, 0x1C88, 35266, false},  {0x1D79, 0x1D79, 35332, false},
    {0x1D7D, 0x1D7D, 3814, false},   {0x1D8E, 0x1D8E, 35384, false},
    {0x1E01, 0x1E95, -1, true},      {0x1E9B, 0x1E9B, -59, false},
    {0x1EA1, 0x1EFF, -1, true},      {0x1F00, 0x1F07, 8, false},
    {0x1F10, 0x1F15, 8, false},      {0x1F20, 0x1F27, 8, false},
    {0x1F30, 0x1F37, 8, false},      {0x1F40, 0x1F45, 8, false},
    {0x1F51, 0x1F57, 8, true},       {0x1F60, 0x1F67, 8, false},
    {0x1F70, 0x1F71, 74, false},     {0x1F72, 0x1F75, 86, false},
    {0x1F76, 0x1F77, 100, false},    {0x1F78, 0x1F79, 128, false},
    {0x1F7A, 0x1F7B, 112, false},    {0x1F7C, 0x1F7D, 126, false},
    {0x1F80, 0x1F87, 8, false},      {0x1F90, 0x1F97, 8, false},
    {0x1FA0, 0x1FA7, 8, false},      {0x1FB0, 0x1FB1, 8, false},
    {0x1FB3, 0x1FB3, 9, false},      {0x1FBE, 0x1FBE, -7205, false},
    {0x1FC3, 0x1FC3, 9, false},      {0x1FD0, 0x1FD1, 8, false},
    {0x1FE0, 0x1FE1, 8, false},      {0x1FE5, 0x1FE5, 7, false},
    {0x1FF3, 0x1FF3, 9, false},      {0x214E, 0x214E, -28, false},
    {0x2170, 0x217F, -16, false},    {0x2184, 0x2184, -1, false},
    {0x24D0, 0x24E9, -26, false},    {0x2C30, 0x2C5F, -48, false},
    {0x2C61, 0x2C61, -1, false},     {0x2C65, 0x2C65, -10795, false},
    {0x2C66, 0x2C66, -10792, false}, {0x2C68, 0x2C6C, -1, true},
    {0x2C73, 0x2C73, -1, false},     {0x2C76, 0x2C76, -1, false},
    {0x2C81, 0x2CE3, -1, true},      {0x2CEC, 0x2CEE, -1, true},
    {0x2CF3, 0x2CF3, -1, false},     {0x2D00, 0x2D25, -7264, false},
    {0x2D27, 0x2D27, -7264, false},  {0x2D2D, 0x2D2D, -7264, false},
    {0xA641, 0xA66D, -1, true},      {0xA681, 0xA69B, -1, true},
    {0xA723, 0xA72F, -1, true},      {0xA733, 0xA76F, -1, true},
    {0xA77A, 0xA77C, -1, true},      {0xA77F, 0xA787, -1, true},
    {0xA78C, 0xA78C, -1, false},     {0xA791, 0xA793, -1, true},
    {0xA794, 0xA794, 48, false},     {0xA797, 0xA7A9, -1, true},
    {0xA7B5, 0xA7C3, -1, true},      {0xA7C8, 0xA7CA, -1, true},
    {0xA7D1, 0xA7D1, -1, false},     {0xA7D7, 0xA7D9, -1, true},
    {0xA7F6, 0xA7F6, -1, false},     {0xAB53, 0xAB53, -928, false},
    {0xAB70, 0xABBF, -38864, false}, {0xFF41, 0xFF5A, -32, false},
    {0x10428, 0x1044F, -40, false},  {0x104D8, 0x104FB, -40, false},
    {0x10597, 0x105A1, -39, false},  {0x105A3, 0x105B1, -39, false},
    {0x105B3, 0x105B9, -39, false},  {0x105BB, 0x105BC, -39, false},
    {0x10CC0, 0x10CF2, -64, false},  {0x118C0, 0x118DF, -32, false},
    {0x16E60, 0x16E7F, -32, false},  {0x1E922, 0x1E943, -34, false},
});

}  // namespace

char32_t upperRune(char32_t rune) noexcept {
    // upper_bound gives the first range that starts after the rune, so the candidate is the one
    // before it. For 'b' (0x62) that first range is the one at 0xB5, the candidate is 0x61 to
    // 0x7A, and 0x62 - 32 = 0x42 is 'B'.
    const auto range = std::upper_bound(
        kUpperRanges.begin(), kUpperRanges.end(), rune,
        [](char32_t value, const UpperRange& candidate) { return value < candidate.lo; });
    // Runes below 0x61, such as digits and ASCII capitals, have no range before them. Without this
    // return the step back below would leave the array.
    if (range == kUpperRanges.begin()) return rune;
    // Past the last lo the search returns end(), and one step back is then the last entry, so
    // end() needs no case of its own.
    const UpperRange& found = *(range - 1);
    // The search only proves that lo is not above the rune, so gaps between runs are caught here:
    // U+00DF lands on the entry for 0x00B5, lies beyond its hi and stays as it is. For the same
    // reason the subtraction cannot wrap below zero.
    if (rune > found.hi || (found.everyOther && (rune - found.lo) % 2 != 0)) return rune;
    // The sum is done in signed arithmetic so that a negative delta subtracts: 0x10428 - 40 =
    // 0x10400. Unicode code points fit in 32 signed bits with ample room.
    return static_cast<char32_t>(static_cast<std::int32_t>(rune) + found.delta);
}

// Each rune maps to exactly one rune whatever its neighbours are, so the number of runes stays the
// same even where the number of bytes does not: "straße" becomes "STRAßE".
std::string toUpper(std::string_view text) {
    std::string out;
    // A first guess, not a bound. U+0131 shrinks from two bytes to the one of 'I', while U+0250
    // grows from two bytes to three as U+2C6F; the string grows by itself when needed.
    out.reserve(text.size());
    while (!text.empty()) {
        const DecodedRune decoded = decodeRune(text);
        // The U+FFFD that stands for an invalid byte is in no range, so it passes through the
        // mapping unchanged.
        appendRune(out, upperRune(decoded.rune));
        // Advances by the bytes read, not the bytes written, as the two can differ. The loop ends
        // only because decoding non-empty text consumes at least one byte.
        text.remove_prefix(decoded.size);
    }
    return out;
}

}  // namespace orvak::provision
