#pragma once
// Text layout of the forge commands' tables and headers: texts cut by bytes, dates in the offset
// their text carries. (Columns are padded by runes with padRight of base/text.h.)

#include <cstddef>
#include <string>
#include <string_view>

#include "base/rfc3339.h"

namespace orvak::forgejo {

/// `text` when it is shorter than `limit` bytes; otherwise its first `keep` bytes followed by
/// `ellipsis` (the cut may split a multi-byte character).
std::string cutBytes(std::string_view text, std::size_t limit, std::size_t keep,
                     std::string_view ellipsis);

/// "YYYY-MM-DD" of the clock reading in the time's own offset.
std::string formatDate(const Time& t);

/// "YYYY-MM-DD HH:MM" (24-hour clock) of the clock reading in the time's own offset.
std::string formatDateTime(const Time& t);

}  // namespace orvak::forgejo
