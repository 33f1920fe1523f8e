// Link header fields of Sourcebot's repository pages: the next-page link found in a field is only
// followed when it stays on the page's own scheme, host and port (the request carries the API key).

#include <string>

#include "codesearch/link_header.h"
#include "fuzz_input.h"

namespace {

constexpr std::string_view kPage = "https://sourcebot.olma.internal/api/repos?page=2";
constexpr std::string_view kOrigin = "https://sourcebot.olma.internal";

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvak;
    const auto [first, second] = fuzz::splitFirstLine(fuzz::asText(data, size));
    const auto link =
        codesearch::nextLink({{"Link", std::string(first)}, {"link", std::string(second)}});
    if (!link) return 0;
    const auto url = codesearch::sameOriginUrl(kPage, *link);
    if (!url) return 0;
    const std::string followed = lower(*url);
    fuzz::require(followed.rfind(kOrigin, 0) == 0, "a followed link keeps the page's origin");
    fuzz::require(
        followed.size() == kOrigin.size() ||
            std::string_view("/?#").find(followed[kOrigin.size()]) != std::string_view::npos,
        "a followed link keeps the page's host and port");
    return 0;
}
