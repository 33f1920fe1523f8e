#include "forgejo/layout.h"

#include <fmt/format.h>

namespace orvak::forgejo {

std::string cutBytes(std::string_view text, std::size_t limit, std::size_t keep,
                     std::string_view ellipsis) {
    if (text.size() < limit) return std::string(text);
    return std::string(text.substr(0, keep)) + std::string(ellipsis);
}

std::string formatDate(const Time& t) {
    return fmt::format("{:04d}-{:02d}-{:02d}", t.year(), t.month(), t.day());
}

std::string formatDateTime(const Time& t) {
    return fmt::format("{} {:02d}:{:02d}", formatDate(t), t.hour(), t.minute());
}

}  // namespace orvak::forgejo
