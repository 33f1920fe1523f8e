#include "net/server_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

namespace orvak::net::detail {

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string httpDate(std::chrono::system_clock::time_point when) {
    static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    // Answers come many a second: each thread formats a second once.
    thread_local std::time_t formattedSecond = -1;
    thread_local std::string formatted;
    if (t != formattedSecond) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        formatted = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays.at(tm.tm_wday),
                                tm.tm_mday, kMonths.at(tm.tm_mon), tm.tm_year + 1900, tm.tm_hour,
                                tm.tm_min, tm.tm_sec);
        formattedSecond = t;
    }
    return formatted;
}

void splitTarget(std::string_view target, std::string& path, std::string& query) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() > scheme.size() && equalFold(target.substr(0, scheme.size()), scheme)) {
            const auto slash = target.find('/', scheme.size());
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            break;
        }
    }
    const auto mark = target.find('?');
    path = std::string(target.substr(0, mark));
    query = mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
}

bool validHeaderName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

std::string cleanHeaderValue(std::string_view value) {
    std::string out(value);
    std::replace_if(
        out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
    return out;
}

bool statusAllowsBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

}  // namespace orvak::net::detail
