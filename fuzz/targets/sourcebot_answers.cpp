// The Sourcebot answers the code-search commands decode: a search answer and a page of the
// repository list (each input is tried as both).

#include "codesearch/records.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvak;
    const std::string_view body = fuzz::asText(data, size);
    (void)codesearch::parseSearchResponse(body);
    (void)codesearch::parseRepoList(body);
    return 0;
}
