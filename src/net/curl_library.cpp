/*
 * Loads libcurl at run time and fills a table of function pointers that the HTTP code calls
 * through. The first call to curlLibrary() runs load() once: it opens the library, looks up each
 * function, checks the version and runs libcurl's global initialisation, in that order. Success
 * and failure are both kept for the life of the process, so a failed load is not tried again.
 */
#include "net/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace orvak::net::detail {
namespace {

#ifdef __APPLE__
// The name carries the ABI major version 4, which the signatures taken from curl/curl.h at compile
// time belong to.
constexpr const char* kLibraryName = "libcurl.4.dylib";
#else
constexpr const char* kLibraryName = "libcurl.so.4";
#endif

// The oldest libcurl with every function and option the client uses (CURLOPT_PROTOCOLS_STR).
constexpr unsigned kOldestVersion = 0x075500;  // 7.85.0
constexpr const char* kTooOld = "loading libcurl: libcurl 7.85 or later is needed";

struct Loaded {
    // Value-initialised, so pointers that a failed load never reached are null, not garbage.
    CurlLibrary library{};
    std::string error;  // empty when loaded
};

// Looks up one symbol and casts it to the type of the table field it is stored in; false when the
// symbol is missing. Name and field must therefore match at each call, as the compiler cannot
// check the pair.
template <typename Function>
bool resolve(void* handle, const char* name, Function& out) {
    out = reinterpret_cast<Function>(::dlsym(handle, name));
    return out != nullptr;
}

Loaded load() {
    Loaded loaded;
    // RTLD_NOW makes unresolved symbols fail here, where they become an error, rather than in the
    // middle of a later call. RTLD_LOCAL keeps libcurl's symbols out of the lookup scope of other
    // libraries.
    void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        loaded.error =
            std::string("loading libcurl: ") + (reason != nullptr ? reason : kLibraryName);
        return loaded;
    }
    CurlLibrary& l = loaded.library;
    const bool resolved =
        resolve(handle, "curl_easy_init", l.easyInit) &&
        resolve(handle, "curl_easy_cleanup", l.easyCleanup) &&
        resolve(handle, "curl_easy_reset", l.easyReset) &&
        resolve(handle, "curl_easy_setopt", l.easySetopt) &&
        resolve(handle, "curl_easy_perform", l.easyPerform) &&
        resolve(handle, "curl_easy_getinfo", l.easyGetinfo) &&
        resolve(handle, "curl_easy_strerror", l.easyStrerror) &&
        resolve(handle, "curl_slist_append", l.slistAppend) &&
        resolve(handle, "curl_slist_free_all", l.slistFreeAll) &&
        resolve(handle, "curl_multi_init", l.multiInit) &&
        resolve(handle, "curl_multi_cleanup", l.multiCleanup) &&
        resolve(handle, "curl_multi_setopt", l.multiSetopt) &&
        resolve(handle, "curl_multi_add_handle", l.multiAddHandle) &&
        resolve(handle, "curl_multi_remove_handle", l.multiRemoveHandle) &&
        resolve(handle, "curl_multi_perform", l.multiPerform) &&
        resolve(handle, "curl_multi_poll", l.multiPoll) &&
        resolve(handle, "curl_multi_info_read", l.multiInfoRead) &&
        resolve(handle, "curl_url", l.url) && resolve(handle, "curl_url_cleanup", l.urlCleanup) &&
        resolve(handle, "curl_url_set", l.urlSet) && resolve(handle, "curl_url_get", l.urlGet) &&
        resolve(handle, "curl_url_strerror", l.urlStrerror) && resolve(handle, "curl_free", l.free);
    // Needed only while loading, so these two stay out of the table.
    decltype(&curl_global_init) globalInit = nullptr;
    decltype(&curl_version_info) versionInfo = nullptr;
    if (!resolved || !resolve(handle, "curl_global_init", globalInit) ||
        !resolve(handle, "curl_version_info", versionInfo)) {
        loaded.error = kTooOld;
        return loaded;
    }
    // Older libraries have every function but refuse an option each request sets.
    if (const auto* info = versionInfo(CURLVERSION_NOW);
        info == nullptr || info->version_num < kOldestVersion) {
        // Version numbers hold one byte each for major, minor and patch: 7.84.0 is 0x075400 and is
        // refused, 7.85.0 is 0x075500 and passes.
        loaded.error = kTooOld;
        return loaded;
    }
    if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        loaded.error = "loading libcurl: global initialisation failed";
    }
    return loaded;
}

}  // namespace

Result<const CurlLibrary*> curlLibrary() {
    static std::once_flag once;
    static Loaded loaded;  // written once under `once`, read-only afterwards
    std::call_once(once, [] { loaded = load(); });
    if (!loaded.error.empty()) {
        return failText(loaded.error);
    }
    return &loaded.library;
}

}  // namespace orvak::net::detail
