// The tea client's configuration file (YAML) and the login URLs in it: any text either fails to
// parse or yields logins whose host names are read the way the token look-up reads them.

#include "shell/tea_config.h"
#include "fuzz_input.h"
#include "shell/url_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvak;
    const auto logins = shell::parseTeaConfig(fuzz::asText(data, size));
    if (!logins) return 0;
    for (const auto& login : *logins) {
        const auto host = shell::urlHostname(login.url);
        fuzz::require(!host || host->size() <= login.url.size(), "a host name is part of its URL");
    }
    return 0;
}
