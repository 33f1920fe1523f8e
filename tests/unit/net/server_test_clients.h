/*
 * Lets a test drive a server in the same process from the outside and compare what came back. The
 * libcurl helpers fill a CurlCall and pass it to perform(), which returns the outcome as plain
 * data and leaves judging it to the test. RawClient works on a bare socket: its reads go through
 * one buffer, so bytes that arrive beyond what was asked for wait for the next read. Waits for an
 * answer carry a time limit, so a silent server fails a test instead of hanging it.
 */
#pragma once
// Clients for the HTTP server tests: libcurl calls, a raw TCP client for exchanges libcurl will not
// produce, a latch and test bytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orvak::net::servertest {

using namespace std::chrono_literals;

// ---- clients ----

struct CurlCall {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;
    // Unset means no body; an empty string still sends a request with a body of length 0.
    std::optional<std::string> body;
    bool chunked = false;  // send the body with Transfer-Encoding: chunked
    std::chrono::milliseconds timeout = 30s;
};

struct CurlResult {
    // Tells whether the transfer itself worked; an HTTP error status still leaves CURLE_OK, and
    // status stays 0 when no response arrived.
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    // Holds the status line too, and an empty string for the blank line that ends the head.
    std::vector<std::string> headerLines;

    // Compares the whole line, name and value, with case: "Content-Type: text/plain" does not
    // match a lower-case name.
    bool hasHeader(const std::string& line) const {
        for (const auto& h : headerLines) {
            if (h == line) {
                return true;
            }
        }
        return false;
    }
};

// Borrows the body and remembers how much has been handed out between calls of supplyBody().
struct Upload {
    const std::string* data;
    std::size_t offset = 0;
};

// libcurl takes a returned count other than the one it passed as a failure and aborts the
// transfer.
inline size_t collectBody(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

inline size_t collectHeader(char* data, size_t size, size_t count, void* out) {
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    static_cast<std::vector<std::string>*>(out)->push_back(line);
    return size * count;
}

// Called until it returns 0, which tells libcurl that the body is complete. A 20-byte body read
// into 16-byte buffers goes out as 16, 4 and then 0.
inline size_t supplyBody(char* buffer, size_t size, size_t count, void* in) {
    auto* upload = static_cast<Upload*>(in);
    const size_t n = std::min(size * count, upload->data->size() - upload->offset);
    std::copy_n(upload->data->data() + upload->offset, n, buffer);
    upload->offset += n;
    return n;
}

// Declared ahead because get() and sendBody() call it before its definition.
inline CurlResult perform(const CurlCall& call);

// A GET of `url`, bounded by `timeout`.
inline CurlResult get(const std::string& url, std::chrono::milliseconds timeout = 30s) {
    CurlCall call;
    call.url = url;
    call.timeout = timeout;
    return perform(call);
}

// A request with a body, sent whole or chunked.
inline CurlResult sendBody(std::string method, const std::string& url, std::string body,
                           bool chunked = false, std::vector<std::string> headers = {}) {
    CurlCall call;
    call.method = std::move(method);
    call.url = url;
    call.body = std::move(body);
    call.chunked = chunked;
    call.headers = std::move(headers);
    return perform(call);
}

// One request through libcurl; every call is bounded by its time-out.
inline CurlResult perform(const CurlCall& call) {
    // A function-local static runs once even when threads arrive together, so the global setup is
    // done before the first handle is made.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    EXPECT_TRUE(initialised);
    CurlResult result;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    // libcurl does not copy this list, so it is freed only after the transfer has run.
    curl_slist* headers = nullptr;
    for (const auto& h : call.headers) {
        headers = curl_slist_append(headers, h.c_str());
    }
    Upload upload{call.body ? &*call.body : nullptr};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
    // Keeps libcurl from using signals for its time-outs, which would be unsound in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Ignores proxy settings from the environment, so calls go straight to the test server.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &result.headerLines);
    if (call.body && call.chunked) {
        // No size is given for the upload; the body ends when supplyBody() returns 0.
        headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, supplyBody);
        curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    } else if (call.body) {
        // libcurl keeps the pointer without copying, which works because call outlives the
        // transfer. The explicit size below lets the body contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(call.body->size()));
    }
    // Replaces the method name that the options above imply, such as PUT for an upload or POST for
    // a plain body.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    result.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    curl_slist_free_all(headers);
    return result;
}

// A plain TCP client for exchanges libcurl will not produce (raw bytes, idle connections).
class RawClient {
public:
    // Failure does not throw; it is recorded in connected_, so a test can also check that a port
    // refuses connections.
    explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ =
            fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same descriptor a second time.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }

    // Makes the close reset the connection instead of ending it in order.
    void resetOnClose() {
        // Lingering switched on with a time of 0 makes close() drop unsent data and send a reset.
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }

    bool send(std::string_view data) {
        while (!data.empty()) {
            // The kernel may take just part of the data, so the loop sends the rest. MSG_NOSIGNAL
            // turns a closed peer into an error return instead of a SIGPIPE that would end the
            // process.
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Everything up to and including `marker`, or nothing when it does not come in time.
    std::optional<std::string> readUntil(std::string_view marker, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The buffer is searched before reading, since an earlier read may already have
            // brought the marker. On a time-out the bytes stay there for a later call.
            if (const auto at = pending_.find(marker); at != std::string::npos) {
                std::string out = pending_.substr(0, at + marker.size());
                pending_.erase(0, at + marker.size());
                return out;
            }
            if (!fill(deadline)) {
                return std::nullopt;
            }
        }
    }

    // One whole response (head and Content-Length body) as raw text.
    std::optional<std::string> readResponse(std::chrono::milliseconds limit = 10s) {
        // Taken before the head is read, so head and body share one limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        auto head = readUntil("\r\n\r\n", limit);
        if (!head) {
            return std::nullopt;
        }
        std::smatch match;
        static const std::regex lengthField("\r\nContent-Length: (\\d+)\r\n", std::regex::icase);
        // Without the field the length is 0 and the head alone is returned; a chunked body would
        // stay in the buffer.
        const size_t length =
            std::regex_search(*head, match, lengthField) ? std::stoul(match[1].str()) : 0;
        // Body bytes that came along with the head count already: with length 5 and 2 bytes
        // waiting, 3 more are needed.
        while (pending_.size() < length) {
            if (!fill(deadline)) {
                return std::nullopt;
            }
        }
        std::string out = *head + pending_.substr(0, length);
        pending_.erase(0, length);
        return out;
    }

    // True when the server closes the connection within the limit.
    bool closedByPeer(std::chrono::milliseconds limit = 10s) {
        // Data that still arrives is read and kept. fill() is also false at the deadline, so eof_
        // decides the answer.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (fill(deadline)) {
        }
        return eof_;
    }

private:
    // Reads more into pending_; false at end of stream, on error or at the deadline.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd wait{fd_, POLLIN, 0};
        // The deadline is checked first because poll() takes a negative time-out as waiting
        // without end.
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[16384];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            // Set for a receive error as well, so a reset connection counts as closed by the peer.
            eof_ = true;
            return false;
        }
        pending_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    bool connected_ = false;
    bool eof_ = false;
    std::string pending_;
};

// The temporary client closes its connection at the end of the expression, so the server sees a
// connection without a request.
inline bool canConnect(std::uint16_t port) { return RawClient(port).connected(); }

// A one-way latch with a bounded wait.
class Gate {
public:
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mu_);
        // The condition is tested before sleeping, so a gate opened earlier passes at once, and
        // stray wake-ups are ignored. False means the limit ran out.
        return cv_.wait_for(lock, limit, [this] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Deterministic test bytes.
inline std::string payload(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // The pattern would repeat every 26 bytes; i / 251 shifts it by one letter per 251 bytes,
        // so misplaced blocks can be noticed. Byte 0 is 'a', byte 1 'h', and byte 251 gives (1757
        // + 1) % 26 = 16, 'q'.
        out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return out;
}

// Replaces the Date header's value by "<date>" after checking its layout.
inline std::string withoutDate(const std::string& response) {
    static const std::regex date(
        "\r\nDate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
    // The failure is not fatal: without a matching date the text is returned unchanged.
    EXPECT_TRUE(std::regex_search(response, date)) << response;
    return std::regex_replace(response, date, "\r\nDate: <date>\r\n");
}

}  // namespace orvak::net::servertest
