#pragma once
// Text that people wrote, echoed in a comment the bot posts under its own name, shown as the text
// it is: nothing in it may post a link, an image, a mention, a reference or HTML.

#include <string>
#include <string_view>

namespace orvak::dispatcher {

/// `text` as a Markdown code span, which renders its content literally and links nothing: the
/// backtick fence is one longer than the longest run of backticks in `text`, a space pads each
/// side when `text` starts or ends with a backtick or a space (the renderer takes one off each),
/// and line breaks become spaces, since a blank line would end the span. "" for empty text.
std::string codeSpan(std::string_view text);

}  // namespace orvak::dispatcher
