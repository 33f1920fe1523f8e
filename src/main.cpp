// Program entry: process-wide set-up, then the command tree.

#include <curl/curl.h>

#include "cmd/root.h"
#include "sys/signals.h"

int main(int argc, char** argv) {
    // libcurl's global state must be initialised once, before any thread starts.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // SIGINT/SIGTERM are taken by the long-running commands' watcher threads; block them here so
    // every thread inherits the mask.
    orvak::sys::blockTerminationSignals();
    const int status = orvak::cmd::run(argc, argv);
    curl_global_cleanup();
    return status;
}
