// One HTTP exchange on a libcurl easy handle.

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "base/text.h"
#include "net/curl_library.h"
#include "net/http_client_internal.h"

namespace orvak::net::detail {
namespace {

// The deleters carry the function table because libcurl is loaded at run time and its cleanup
// functions cannot be named directly.
struct EasyDeleter {
    const CurlLibrary* curl;
    void operator()(CURL* handle) const { curl->easyCleanup(handle); }
};
struct ListDeleter {
    const CurlLibrary* curl;
    void operator()(curl_slist* list) const { curl->slistFreeAll(list); }
};
struct UrlDeleter {
    const CurlLibrary* curl;
    void operator()(CURLU* url) const { curl->urlCleanup(url); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;
struct MultiDeleter {
    const CurlLibrary* curl;
    void operator()(CURLM* multi) const { curl->multiCleanup(multi); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// How often a transfer with a stop signal looks at it while waiting for the network.
constexpr int kStopPollMs = 100;

// Strips spaces and tabs at both ends, and at the back also the CR LF that ends a raw header line.
std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// The answer body as it arrives, up to its cap (zero: none).
struct BodySink {
    std::string& body;
    std::size_t limit;
    bool cut = false;  // keep what fits and end the transfer without an error
    // Tells a transfer ended by the cap from a real write error, as libcurl reports the same code
    // for both.
    bool overLimit = false;
};

size_t collectBody(char* data, size_t size, size_t count, void* user) {
    auto& sink = *static_cast<BodySink*>(user);
    const std::size_t bytes = size * count;
    // The room left is the limit less what is stored; the min keeps the unsigned subtraction from
    // wrapping. With a limit of 10, 8 bytes stored and 5 arriving, 5 > 2 ends the transfer, and
    // with cut set the first 2 bytes are still kept.
    if (sink.limit != 0 && bytes > sink.limit - std::min(sink.limit, sink.body.size())) {
        if (sink.cut) sink.body.append(data, sink.limit - std::min(sink.limit, sink.body.size()));
        sink.overLimit = true;
        return 0;  // ends the transfer with a write error
    }
    sink.body.append(data, bytes);
    return bytes;
}

// Keeps the header fields of the last response only: a status line (after 100 Continue or an
// intermediate response) starts the list afresh.
size_t collectHeader(char* data, size_t size, size_t count, void* user) {
    // libcurl hands over one header line per call. Each path returns the full length, since any
    // other number would abort the transfer.
    auto& headers = *static_cast<HttpHeaders*>(user);
    const std::string_view raw(data, size * count);
    if (hasPrefix(raw, "HTTP/")) {
        headers.clear();
        return raw.size();
    }
    // A line that starts with a blank continues the previous field: its text is joined to that
    // value with one space, or ignored when no field came before it.
    if (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) {
        if (!headers.empty()) {
            headers.back().second += ' ';
            headers.back().second += trimBlanks(raw);
        }
        return raw.size();
    }
    const auto colon = raw.find(':');
    // The blank line that ends the headers has no colon and adds nothing.
    if (colon != std::string_view::npos) {
        headers.emplace_back(std::string(raw.substr(0, colon)),
                             std::string(trimBlanks(raw.substr(colon + 1))));
    }
    return raw.size();
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (equalFoldAscii(key, name)) return true;
    }
    return false;
}

// Turns the exchange's headers into a libcurl list. The caller must keep the list until the
// transfer is over, because libcurl stores only the pointer.
Result<HeaderList> buildHeaderList(const CurlLibrary& curl, const Exchange& exchange) {
    HeaderList list(nullptr, ListDeleter{&curl});
    auto append = [&list, &curl](const std::string& line) -> bool {
        curl_slist* next = curl.slistAppend(list.get(), line.c_str());
        // A failed append leaves the old list intact and still owned, so it is freed on the way
        // out.
        if (next == nullptr) return false;
        (void)list.release();
        // The new head is usually the same node as the old one, so ownership was given up first;
        // reset would otherwise free the list it is about to hold.
        list.reset(next);
        return true;
    };
    // Once one append fails the later ones are skipped, and a single check at the end covers them
    // all.
    bool appended = true;
    for (const auto& [name, value] : exchange.headers) {
        // "Name:" would remove a header in libcurl; "Name;" sends it with an empty value.
        appended = appended && append(value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl would otherwise add Expect: 100-continue, Accept: */* and a form Content-Type.
    if (!hasHeader(exchange.headers, "Expect")) appended = appended && append("Expect:");
    if (!hasHeader(exchange.headers, "Accept")) appended = appended && append("Accept:");
    if (exchange.hasBody && !hasHeader(exchange.headers, "Content-Type")) {
        appended = appended && append("Content-Type:");
    }
    if (!appended) return fail("out of memory");
    return list;
}

// Runs the transfer on `kept` (a multi handle that keeps its connections between transfers) or
// else on a multi handle of its own, looking at `stop` at least every kStopPollMs; sets
// `canceled` and gives up when it is requested.
CURLcode performStoppable(const CurlLibrary& curl, CURL* easy, const StopSignal& stop,
                          bool& canceled, CURLM* kept) {
    // Stays empty when a kept handle is given, so only a multi handle made here is cleaned up
    // here.
    MultiHandle owned(nullptr, MultiDeleter{&curl});
    if (kept == nullptr) owned.reset(curl.multiInit());
    CURLM* multi = kept != nullptr ? kept : owned.get();
    if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
    if (curl.multiAddHandle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl.multiPerform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        // The multi handle carries just this one transfer, so none running means it has ended, and
        // its one message holds the result.
        if (running == 0) {
            int left = 0;
            const CURLMsg* message = curl.multiInfoRead(multi, &left);
            result = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result
                                                                        : CURLE_FAILED_INIT;
            break;
        }
        // Looked at after the finished check, so a transfer that completed in the same round is
        // still returned as a result.
        if (stop.stopRequested()) {
            canceled = true;
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Returns early on network activity; the time limit matters for a silent connection, where
        // it brings the loop back to the stop signal.
        if (curl.multiPoll(multi, nullptr, 0, kStopPollMs, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    // Each way out of the loop passes here. The easy handle must leave the multi handle before
    // either is cleaned up or used again, and a kept multi handle holds on to the connection for
    // the next call.
    curl.multiRemoveHandle(multi, easy);
    return result;
}

}  // namespace

// Splits a URL with libcurl's own parser, so these checks and the transfer read it the same way.
// Scheme and host come back in lower case, which makes origins comparable.
Result<UrlParts> parseUrl(const std::string& url) {
    auto library = curlLibrary();
    if (!library) return fail(library.error());
    const CurlLibrary& curl = **library;
    UrlHandle handle(curl.url(), UrlDeleter{&curl});
    if (!handle) return fail("out of memory");
    if (const CURLUcode rc = curl.urlSet(handle.get(), CURLUPART_URL, url.c_str(), 0);
        rc != CURLUE_OK) {
        // Without flags the parser neither guesses a missing scheme nor accepts one that libcurl
        // does not support.
        if (rc == CURLUE_BAD_SCHEME || rc == CURLUE_NO_SCHEME)
            return fail("unsupported protocol scheme \"\"");
        return failText(curl.urlStrerror(rc));
    }
    // Reads one part as a string, "" when it is absent. The text is allocated by libcurl and so
    // has to be freed through its table.
    auto part = [&handle, &curl](CURLUPart which, unsigned flags = 0) -> std::string {
        char* text = nullptr;
        if (curl.urlGet(handle.get(), which, &text, flags) != CURLUE_OK || text == nullptr)
            return {};
        std::string value(text);
        curl.free(text);
        return value;
    };
    UrlParts parts{toLowerAscii(part(CURLUPART_SCHEME)), toLowerAscii(part(CURLUPART_HOST)), {}};
    // libcurl can parse further schemes, such as ftp, which this client does not speak.
    if (parts.scheme != "http" && parts.scheme != "https") {
        return fail("unsupported protocol scheme {}", quote(parts.scheme));
    }
    // IPv6 hosts come in brackets: "[::1]" is stored as "::1".
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    }
    if (parts.host.empty()) return fail("no Host in request URL");
    parts.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return parts;
}

KeptConnections::~KeptConnections() {
    // A set that was never used returns here, so destroying it does not load libcurl.
    if (handle == nullptr && multi == nullptr) return;
    if (auto library = curlLibrary()) {
        if (multi != nullptr) (*library)->multiCleanup(multi);
        if (handle != nullptr) (*library)->easyCleanup(handle);
    }
}

// Performs one request and one answer without following redirects. It gets an easy handle, sets
// the options for this exchange, runs the transfer and sorts the outcome into an error kind or a
// response. With a stop signal the transfer goes through performStoppable(), otherwise through a
// plain blocking call.
Result<ExchangeResult> performExchange(const Exchange& exchange, const TransportSettings& settings,
                                       std::optional<std::chrono::milliseconds> limit,
                                       const StopSignal* stop, KeptConnections* kept) {
    auto library = curlLibrary();
    if (!library) return fail(library.error());
    const CurlLibrary& curl = **library;
    EasyHandle owned(nullptr, EasyDeleter{&curl});
    CURL* h = nullptr;
    // Without a kept set the handle lives for this call only; with one it is created on first use
    // and belongs to the set from then on.
    if (kept == nullptr) {
        owned.reset(curl.easyInit());
        h = owned.get();
    } else if (kept->handle == nullptr) {
        h = kept->handle = curl.easyInit();
    } else {
        // Options back to their defaults; the open connections stay.
        h = kept->handle;
        // Clears what the previous exchange set, such as its method, credentials and body, which
        // would otherwise carry over into this one.
        curl.easyReset(h);
    }
    if (h == nullptr) return fail("could not create a libcurl handle");
    auto headerList = buildHeaderList(curl, exchange);
    if (!headerList) return fail(headerList.error());

    ExchangeResult result;
    HttpResponse& response = result.response;
    // Refers to the response body directly, so the answer is collected in place.
    BodySink sink{response.body, exchange.bodyLimit, exchange.cutLongBody};
    char errorText[CURL_ERROR_SIZE] = {};
    CURLcode rc = CURLE_OK;
    // The first option that fails is remembered and the rest are skipped; the check after the last
    // one reports it.
    auto set = [&rc, &curl, h](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl.easySetopt(h, option, value);
    };
    set(CURLOPT_ERRORBUFFER, static_cast<char*>(errorText));
    set(CURLOPT_URL, exchange.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTPHEADER, headerList->get());
    set(CURLOPT_WRITEFUNCTION, &collectBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
    set(CURLOPT_HEADERFUNCTION, &collectHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&response.headers));
    set(CURLOPT_PROXY, settings.proxy.c_str());
    if (!settings.proxy.empty()) set(CURLOPT_NOPROXY, settings.noProxy.c_str());
    // When these two are empty the options stay unset, and libcurl's default certificate store
    // applies.
    if (!settings.caFile.empty()) set(CURLOPT_CAINFO, settings.caFile.c_str());
    if (!settings.caDir.empty()) set(CURLOPT_CAPATH, settings.caDir.c_str());
    if (kept != nullptr) set(CURLOPT_MAXCONNECTS, static_cast<long>(kept->most));
    // libcurl reads a timeout of 0 as no limit, so a deadline that has just passed, say -3 ms
    // left, is sent as 1 ms and fails quickly.
    if (limit) set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(limit->count(), 1)));
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::milliseconds(kConnectLimit).count()));
    if (exchange.basicAuth) {
        set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        set(CURLOPT_USERNAME, exchange.basicAuth->first.c_str());
        set(CURLOPT_PASSWORD, exchange.basicAuth->second.c_str());
    }
    // HEAD comes first, since libcurl must be told not to wait for an answer body; a request body
    // given with HEAD is not sent.
    if (exchange.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (exchange.hasBody) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body.size()));
        set(CURLOPT_POSTFIELDS, exchange.body.data());
        // Setting the post fields makes libcurl send a POST, so another method replaces just the
        // word in the request line. The body is passed by pointer with its size, so zero bytes in
        // it are sent, and exchange.body must stay unchanged until the transfer ends.
        if (exchange.method != "POST") set(CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
    } else if (exchange.method == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else {
        set(CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
    }
    if (rc != CURLE_OK) return failText(curl.easyStrerror(rc));

    CURLM* keptMulti = nullptr;
    // A multi handle keeps its own connections, apart from those of the easy handle. Stoppable
    // calls therefore need one that lasts as long as the set, made on first use with the same cap
    // on connections.
    if (stop != nullptr && kept != nullptr) {
        if (kept->multi == nullptr) {
            kept->multi = curl.multiInit();
            if (kept->multi == nullptr) return fail("could not create a libcurl handle");
            curl.multiSetopt(kept->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kept->most));
        }
        keptMulti = kept->multi;
    }
    bool canceled = false;
    rc = stop != nullptr ? performStoppable(curl, h, *stop, canceled, keptMulti)
                         : curl.easyPerform(h);
    // Checked before the result code, which would otherwise report a requested stop as a network
    // error.
    if (canceled) return fail(Error(kCanceledReason, ErrorKind::Canceled));
    if (sink.overLimit && !sink.cut) {
        return fail(Error(fmt::format("response body larger than {} bytes", exchange.bodyLimit),
                          ErrorKind::TooLarge));
    }
    // A cut body also ends with an error code, but it is a wanted outcome and goes on as a normal
    // response.
    if (rc != CURLE_OK && !sink.overLimit) {
        return fail(Error(
            errorText[0] != '\0' ? std::string(errorText) : std::string(curl.easyStrerror(rc)),
            rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Network));
    }
    long status = 0;
    curl.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    char* location = nullptr;
    // As redirects are not followed here, libcurl gives the absolute URL it would have gone to.
    // The text belongs to the handle, so it is copied before the handle is freed or reused.
    if (curl.easyGetinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
        result.redirectUrl = location;
    }
    return result;
}

}  // namespace orvak::net::detail
