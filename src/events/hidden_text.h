#pragma once
// Text that people wrote (forge comments, issue titles, chat messages) made free of what a reader
// of the rendered page or room cannot see but an agent reading the raw text would: HTML comments,
// invisible and zero-width characters, bidirectional overrides and isolates, tag characters and
// control characters.
//
// What is removed:
// - HTML comments: from "<!--" to the first "-->" or "--!>", the whole rest of the text when
//   neither follows; "<!-->" and "<!--->" are empty comments. A "<!--" that only appears once
//   something between its characters was removed starts a comment too.
// - Control characters: C0 but tab and line feed, DEL, and C1 (U+0080..U+009F). A carriage
//   return just before a line feed ends a line the Windows way: it is dropped but not counted.
// - Bidirectional embeddings, overrides and isolates: U+202A..U+202E and U+2066..U+2069. The
//   marks U+200E, U+200F and U+061C stay: they reorder nothing, and right-to-left writing uses
//   them to place punctuation.
// - Tag characters U+E0000..U+E007F.
// - Invisible characters: U+200B, U+2060..U+2064, U+FEFF and U+180E always. The joiners U+200C
//   and U+200D stay only between two non-ASCII characters (emoji sequences, Persian and Indic
//   writing need them there) and go anywhere else. A variation selector (U+FE00..U+FE0F,
//   U+E0100..U+E01EF) stays only directly after a visible character that is not itself a
//   selector or joiner (one selector per character, as emoji and ideographs use them); a run of
//   several carries nothing a reader sees.
//
// Text that holds none of these is returned byte for byte, after a scan that decodes nothing. Text
// that had something removed comes back as valid UTF-8: a byte that is not valid UTF-8 becomes
// U+FFFD then, so that two pieces of a sequence can never join into a removed character. Cleaning
// cleaned text changes nothing.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvak::events {

/// How much of each kind a cleaning removed.
struct HiddenText {
    std::size_t htmlComments = 0;
    std::size_t invisible = 0;  // zero-width characters, stray joiners and selectors
    std::size_t bidiControls = 0;
    std::size_t tags = 0;
    std::size_t controls = 0;

    /// Whether anything was removed.
    bool any() const noexcept {
        return htmlComments + invisible + bidiControls + tags + controls != 0;
    }
    HiddenText& operator+=(const HiddenText& other) noexcept;
    friend bool operator==(const HiddenText&, const HiddenText&) = default;
};

/// The kinds removed, for a log line: "1 HTML comment, 3 invisible characters" (kinds with none
/// left out; "nothing" when nothing was removed). Never any of the removed text.
std::string describe(const HiddenText& removed);

/// Text after cleaning and what was removed from it.
struct CleanedText {
    std::string text;
    HiddenText removed;
};

/// `text` without what is listed above.
CleanedText removeHiddenText(std::string_view text);

}  // namespace orvak::events
