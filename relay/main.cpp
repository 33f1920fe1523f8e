// Entry of orvak-relay: process-wide set-up, then the relay command.

#include <iostream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "relay/command.h"

int main(int argc, char** argv) {
    // libcurl is loaded and initialised on the first delivery (net/curl_library), once, before any
    // thread uses it; it is never cleaned up, as a delivery abandoned at shutdown may still be in
    // it.
    std::vector<std::string> args(argv + 1, argv + argc);
    auto root = orvak::relay::newRelayCommand();
    return orvak::cli::execute(*root, args, std::cout, std::cerr);
}
