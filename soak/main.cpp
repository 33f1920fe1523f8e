// orvak-soak: crash soaks of the relay and the dispatcher on 127.0.0.1 (make soak).
//   orvak-soak dispatcher|relay [--kills N] [--rate PER_SECOND] [--seed N]

#include <curl/curl.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include "soak/crash_soak.h"

int main(int argc, char** argv) {
    // Done before any thread exists, because libcurl's global setup should not race with other
    // uses of the library.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string usage =
        "usage: orvak-soak dispatcher|relay [--kills N] [--rate PER_SECOND] [--seed N]\n";
    if (argc < 2) {
        std::cerr << usage;
        return 2;
    }
    orvak::soak::SoakSettings settings;
    const std::string victim = argv[1];
    if (victim == "dispatcher") {
        settings.victim = orvak::soak::Victim::Dispatcher;
    } else if (victim == "relay") {
        settings.victim = orvak::soak::Victim::Relay;
    } else {
        std::cerr << usage;
        return 2;
    }
    // Stands unless --seed replaces it below.
    settings.seed = std::random_device{}();
    // Flags are read in pairs. The condition amounts to i < argc, so a last flag without a value
    // still enters the loop and gets the usage text.
    for (int i = 2; i + 1 < argc + 1; i += 2) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) {
            std::cerr << usage;
            return 2;
        }
        char* end = nullptr;
        const double value = std::strtod(argv[i + 1], &end);
        // strtod leaves end at the start when it reads no number and at the first unread character
        // otherwise, so both "x" and "20x" are refused, as is 0.
        if (end == argv[i + 1] || *end != '\0' || value <= 0 || value > 1e6) {
            std::cerr << "invalid value for " << flag << "\n" << usage;
            return 2;
        }
        if (flag == "--kills") {
            // The cast drops the fraction: 2.9 becomes 2 kills.
            settings.kills = static_cast<int>(value);
        } else if (flag == "--rate") {
            settings.webhooksPerSecond = value;
        } else if (flag == "--seed") {
            settings.seed = static_cast<uint32_t>(value);
        } else {
            std::cerr << usage;
            return 2;
        }
    }
    return orvak::soak::runCrashSoak(settings, std::cout) ? 0 : 1;
}
