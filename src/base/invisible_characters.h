#pragma once
// The characters that change how text reads without showing themselves: bidirectional controls,
// zero-width characters and tag characters. A terminal shows them as nothing (or reorders the
// text around them), so a reader would see something other than what a program reads.

namespace orvak {

/// Whether `rune` is a character that is never shown on its own: the bidirectional marks
/// (U+061C, U+200E, U+200F), embeddings and overrides (U+202A..U+202E), isolates
/// (U+2066..U+2069), the zero-width space and non-joiner (U+200B, U+200C), the word joiner and
/// invisible operators (U+2060..U+2064), the byte order mark (U+FEFF) and the tag characters
/// (U+E0000..U+E007F). The zero-width joiner (U+200D) is not among them: it is one only
/// outside an emoji sequence (see isEmojiPiece).
bool isInvisibleCharacter(char32_t rune) noexcept;

/// Whether `rune` is a character a zero-width joiner joins into one emoji: a pictograph, a
/// dingbat, a symbol of the ranges emoji are drawn from, or an emoji modifier (skin tones).
bool isEmojiPiece(char32_t rune) noexcept;

/// The zero-width joiner, shown as it is between two emoji pieces (U+1F469 U+200D U+1F4BB is one
/// picture) and as <U+200D> anywhere else.
inline constexpr char32_t kZeroWidthJoiner = 0x200D;
/// Emoji presentation selector: after it, a joiner may still continue the emoji ("❤️‍🔥").
inline constexpr char32_t kEmojiPresentation = 0xFE0F;
/// Combining keycap: ends a keycap emoji that a joiner may follow.
inline constexpr char32_t kCombiningKeycap = 0x20E3;

}  // namespace orvak
