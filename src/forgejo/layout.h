#pragma once
// Text layout of the forge commands' tables and headers: columns padded by characters (code
// points), texts cut by bytes, dates in the offset their text carries.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/rfc3339.h"

namespace orvak::forgejo {

/// `text` followed by blanks up to `width` characters (code points; a byte that is not valid
/// UTF-8 counts as one). A longer text is left whole.
std::string padRight(std::string_view text, std::size_t width);

/// `text` when it is shorter than `limit` bytes; otherwise its first `keep` bytes followed by
/// `ellipsis` (the cut may split a multi-byte character).
std::string cutBytes(std::string_view text, std::size_t limit, std::size_t keep,
                     std::string_view ellipsis);

/// "YYYY-MM-DD" of the clock reading in the time's own offset.
std::string formatDate(const Time& t);

/// "YYYY-MM-DD HH:MM" (24-hour clock) of the clock reading in the time's own offset.
std::string formatDateTime(const Time& t);

}  // namespace orvak::forgejo
