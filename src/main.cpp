// Program entry: process-wide set-up, then the command tree.

#include <curl/curl.h>

#include "cmd/root.h"

int main(int argc, char** argv) {
    // libcurl's global state must be initialised once, before any thread starts.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int status = orvak::cmd::run(argc, argv);
    curl_global_cleanup();
    return status;
}
