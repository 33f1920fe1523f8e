#include "sys/os_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orvak::sys {

std::string errnoText(int error) {
    char buffer[256] = {};
    // The GNU strerror_r may return a static string instead of filling the buffer; the POSIX one
    // returns 0 and fills it. Handle both through the overloads below.
    struct Pick {
        static const char* text(int result, const char* buffer) {
            return result == 0 ? buffer : nullptr;
        }
        static const char* text(const char* result, const char*) { return result; }
    };
    const char* raw = Pick::text(strerror_r(error, buffer, sizeof buffer), buffer);
    std::string text = raw != nullptr && *raw != '\0' ? raw : fmt::format("errno {}", error);
    if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) != 0 &&
        (text.size() == 1 || std::islower(static_cast<unsigned char>(text[1])) != 0)) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

Error pathError(std::string_view op, std::string_view path, int error) {
    return Error(fmt::format("{} {}: {}", op, path, errnoText(error)),
                 error == ENOENT ? ErrorKind::NotFound : ErrorKind::Other);
}

}  // namespace orvak::sys
