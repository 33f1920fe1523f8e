// Host names of configured forge URLs: a host read from a URL is never longer than the URL, and
// reading it never fails on any text.

#include "shell/url_host.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvak;
    const std::string_view url = fuzz::asText(data, size);
    const auto host = shell::urlHostname(url);
    fuzz::require(!host || host->size() <= url.size(), "a host name is part of its URL");
    return 0;
}
