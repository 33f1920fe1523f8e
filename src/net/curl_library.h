#pragma once
// libcurl, loaded on first use rather than at program start: most commands make no HTTP call, and
// libcurl pulls in some thirty shared libraries whose loading would dominate their start-up.

#include <curl/curl.h>

#include "base/result.h"

namespace orvak::net::detail {

/// The libcurl functions the HTTP client calls, resolved from the loaded library.
struct CurlLibrary {
    decltype(&curl_easy_init) easyInit;
    decltype(&curl_easy_cleanup) easyCleanup;
    decltype(&curl_easy_reset) easyReset;
    decltype(&curl_easy_setopt) easySetopt;
    decltype(&curl_easy_perform) easyPerform;
    decltype(&curl_easy_getinfo) easyGetinfo;
    decltype(&curl_easy_strerror) easyStrerror;
    decltype(&curl_slist_append) slistAppend;
    decltype(&curl_slist_free_all) slistFreeAll;
    decltype(&curl_multi_init) multiInit;
    decltype(&curl_multi_cleanup) multiCleanup;
    decltype(&curl_multi_setopt) multiSetopt;
    decltype(&curl_multi_add_handle) multiAddHandle;
    decltype(&curl_multi_remove_handle) multiRemoveHandle;
    decltype(&curl_multi_perform) multiPerform;
    decltype(&curl_multi_poll) multiPoll;
    decltype(&curl_multi_info_read) multiInfoRead;
    decltype(&curl_url) url;
    decltype(&curl_url_cleanup) urlCleanup;
    decltype(&curl_url_set) urlSet;
    decltype(&curl_url_get) urlGet;
    decltype(&curl_url_strerror) urlStrerror;
    decltype(&curl_free) free;
};

/// The loaded library. The first call loads it and runs its global initialisation under
/// std::call_once, so that concurrent first calls wait for it and no thread uses libcurl before it
/// has finished (curl_global_init itself is not thread-safe before libcurl 7.84); later calls
/// return the same table, or the same error when it could not be loaded. Every libcurl call of the
/// program goes through this table. The library stays loaded until the process ends.
Result<const CurlLibrary*> curlLibrary();

}  // namespace orvak::net::detail
