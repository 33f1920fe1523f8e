// Program entry: the command tree. libcurl is loaded and set up on the first HTTP call
// (net/curl_library), so that commands without one never load it.

#include "cmd/root.h"

int main(int argc, char** argv) { return orvak::cmd::run(argc, argv); }
