// Entry of orvak-relay: process-wide set-up, then the relay command.

#include <curl/curl.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "relay/command.h"

int main(int argc, char** argv) {
    // libcurl's global state must be initialised once, before any thread starts. It is not cleaned
    // up at exit: a delivery abandoned at shutdown may still be inside libcurl.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::vector<std::string> args(argv + 1, argv + argc);
    auto root = orvak::relay::newRelayCommand();
    return orvak::cli::execute(*root, args, std::cout, std::cerr);
}
