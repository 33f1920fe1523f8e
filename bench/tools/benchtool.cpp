// benchtool: the small loopback client that make bench drives.
//
//   benchtool latency [--iterations N] [--offset K] [--pause-ms P]
//                     (--timed|--after) METHOD URL BODYFILE|- ...
//       Runs N iterations; each sends the --timed requests one after another (timed together) and
//       then the --after requests (not timed). Every request uses a fresh connection, as a service
//       that opens one per call does. "{i}" in a body is replaced by the iteration number + K.
//       Prints "n=.. p50_us=.. p90_us=.. p99_us=.. max_us=.. failed=..".
//   benchtool load --url URL --body BODYFILE [--header "K: V"]... --connections C --requests N
//                  [--sign-key HEX] [--forgejo-secret S]
//       Sends N POSTs over C keep-alive connections ("{i}" in a header or the body is replaced by
//       the request's number, e.g. for unique delivery ids and webhooks); with --sign-key each
//       request carries orvak's X-Orvak-Timestamp and X-Orvak-Signature made with that wakeup key,
//       with --forgejo-secret X-Forgejo-Signature (the body's HMAC-SHA256 with S). Prints
//       "requests=.. ok=.. rps=.. seconds=..".
//   benchtool chain --url URL --body BODYFILE [--header "K: V"]... [--forgejo-secret S]
//                   [--log FILE] [--iterations N] [--offset K] [--after METHOD URL BODYFILE]...
//       Times N POSTs of BODYFILE ("{i}" in it and in the headers replaced by the iteration number
//       + K), each on a fresh connection, as a forge sends its webhooks: with --forgejo-secret each
//       carries X-Forgejo-Signature (the body's HMAC-SHA256 with S); with --log each is timed
//       until, besides its answer, a "WAKEUP " line naming its issue ("issue":K+n) has been added
//       to FILE. The --after requests follow each, untimed. Prints the same line as latency.
//   benchtool state --out FILE [--busy NAME:ISSUE]... [--queued N] [--comment-bytes B]
//       Writes a dispatcher state file with those busy slots and N queued requests.
//   benchtool idle --url URL --connections C --iterations N --pid PID
//       Opens C keep-alive connections to URL, each sending one GET and then staying idle, and
//       while they are held times N GETs of URL on fresh connections; reads the threads and the
//       resident size of process PID before and while the connections are held. Prints
//       "held=.. threads_before=.. threads=.. rss_before_kib=.. rss_kib=.. p50_us=.. p99_us=..
//       max_us=.. failed=..".
//   benchtool events --url BASE [--slot NAME] [--iterations N]
//       Follows BASE/events and times N changes (a POST /slot/opened-pr for the slot each) from
//       the request's sending to the arrival of the status event it causes. Each change follows
//       300 ms of quiet, since a stream gets at most one event per 250 ms (a change sooner waits
//       for the next). Prints the same line as latency.
//   benchtool free-ports N
//       Prints N currently free loopback ports.
//
// Only 127.0.0.1 is ever contacted. Plain C++, POSIX sockets and OpenSSL's HMAC, built by
// bench/run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Url {
    std::string host = "127.0.0.1";
    int port = 80;
    std::string path = "/";
};

[[noreturn]] void die(const std::string& message) {
    std::cerr << "benchtool: " << message << "\n";
    std::exit(2);
}

Url parseUrl(const std::string& text) {
    const std::string prefix = "http://";
    if (text.rfind(prefix, 0) != 0) {
        die("not an http URL: " + text);
    }
    Url url;
    std::string rest = text.substr(prefix.size());
    const auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    url.path = slash == std::string::npos ? "/" : rest.substr(slash);
    const auto colon = authority.rfind(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
        url.port = std::atoi(authority.c_str() + colon + 1);
    }
    if (url.host != "127.0.0.1") {
        die("only 127.0.0.1 is contacted: " + text);
    }
    return url;
}

std::string readFile(const std::string& path) {
    if (path == "-") {
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        die("cannot read " + path);
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// One client connection. Closed by the destructor.
class Connection {
public:
    explicit Connection(const Url& url) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(url.port));
        ::inet_pton(AF_INET, url.host.c_str(), &address.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Connection() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool open() const { return fd_ >= 0; }

    // Sends one request and reads its answer; returns the status, or -1 when the exchange failed.
    int exchange(const std::string& request) {
        if (!sendAll(request)) {
            return -1;
        }
        return readResponse();
    }

    // Sends `request` without reading its answer yet (see answer()).
    bool send(const std::string& request) { return sendAll(request); }
    // Reads the answer of a request sent with send(); returns the status, or -1.
    int answer() { return readResponse(); }

    // Reads until `marker` has arrived and drops everything up to and including it (a stream).
    bool readPast(const std::string& marker) {
        std::size_t at = 0;
        while ((at = buffer_.find(marker)) == std::string::npos) {
            if (!fill()) {
                return false;
            }
        }
        buffer_.erase(0, at + marker.size());
        return true;
    }

private:
    bool sendAll(std::string_view data) {
        while (!data.empty()) {
            const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    bool fill() {
        char chunk[65536];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) {
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    // Reads up to and including the next CRLF; false when the peer closed first.
    bool line(std::string& out) {
        std::size_t end;
        while ((end = buffer_.find("\r\n")) == std::string::npos) {
            if (!fill()) {
                return false;
            }
        }
        out = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
    }

    // Consumes `bytes` of the answer: what is buffered first, the rest read and dropped as it
    // arrives (a large body is never gathered in memory).
    bool skip(std::size_t bytes) {
        const std::size_t buffered = std::min(bytes, buffer_.size());
        buffer_.erase(0, buffered);
        bytes -= buffered;
        char chunk[65536];
        while (bytes > 0) {
            const ssize_t got = ::recv(fd_, chunk, std::min(bytes, sizeof chunk), 0);
            if (got <= 0) {
                return false;
            }
            bytes -= static_cast<std::size_t>(got);
        }
        return true;
    }

    int readResponse() {
        std::string status;
        if (!line(status) || status.size() < 12) {
            return -1;
        }
        const int code = std::atoi(status.c_str() + 9);
        std::size_t length = 0;
        bool chunked = false;
        std::string header;
        while (line(header) && !header.empty()) {
            std::string lower = header;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (lower.rfind("content-length:", 0) == 0) {
                length = std::strtoull(lower.c_str() + 15, nullptr, 10);
            } else if (lower.rfind("transfer-encoding:", 0) == 0 &&
                       lower.find("chunked") != std::string::npos) {
                chunked = true;
            }
        }
        if (!chunked) {
            return skip(length) ? code : -1;
        }
        for (;;) {
            std::string size;
            if (!line(size)) {
                return -1;
            }
            const std::size_t bytes = std::strtoull(size.c_str(), nullptr, 16);
            if (!skip(bytes + 2)) {
                return -1;
            }
            if (bytes == 0) {
                return code;
            }
        }
    }

    int fd_ = -1;
    std::string buffer_;
};

// The bytes of a hex string (pairs of hex digits; anything else ends it).
std::string hexBytes(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The lower-case hex HMAC-SHA256 of `message` keyed with `key`.
std::string hmacHex(const std::string& key, const std::string& message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0f]);
    }
    return text;
}

std::string buildRequest(const std::string& method, const Url& url, const std::string& body,
                         const std::vector<std::string>& headers, bool keepAlive) {
    std::string request = method + " " + url.path + " HTTP/1.1\r\nHost: " + url.host + ":" +
                          std::to_string(url.port) + "\r\n";
    for (const auto& header : headers) {
        request += header + "\r\n";
    }
    if (method != "GET" || !body.empty()) {
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n";
    }
    if (!keepAlive) {
        request += "Connection: close\r\n";
    }
    request += "\r\n";
    request += body;
    return request;
}

struct Call {
    std::string method;
    Url url;
    std::string body;
};

bool runCall(const Call& call, int iteration) {
    Connection connection(call.url);
    if (!connection.open()) {
        return false;
    }
    const std::string body = replaceAll(call.body, "{i}", std::to_string(iteration));
    const int status = connection.exchange(buildRequest(call.method, call.url, body, {}, false));
    return status >= 200 && status < 300;
}

long percentile(std::vector<long> sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    std::sort(sorted.begin(), sorted.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

int latency(const std::vector<std::string>& args) {
    int iterations = 100;
    int offset = 0;
    int pauseMs = 0;
    std::vector<Call> timed;
    std::vector<Call> after;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--iterations" && i + 1 < args.size()) {
            iterations = std::atoi(args[++i].c_str());
        } else if (arg == "--offset" && i + 1 < args.size()) {
            offset = std::atoi(args[++i].c_str());
        } else if (arg == "--pause-ms" && i + 1 < args.size()) {
            pauseMs = std::atoi(args[++i].c_str());
        } else if ((arg == "--timed" || arg == "--after") && i + 3 < args.size()) {
            Call call{args[i + 1], parseUrl(args[i + 2]), readFile(args[i + 3])};
            (arg == "--timed" ? timed : after).push_back(std::move(call));
            i += 3;
        } else {
            die("latency: unexpected argument " + arg);
        }
    }
    std::vector<long> micros;
    int failed = 0;
    for (int n = 0; n < iterations; ++n) {
        const auto start = Clock::now();
        bool good = true;
        for (const auto& call : timed) {
            good = runCall(call, n + offset) && good;
        }
        const auto elapsed = Clock::now() - start;
        for (const auto& call : after) {
            good = runCall(call, n + offset) && good;
        }
        if (!good) {
            ++failed;
        }
        micros.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
        if (pauseMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
    }
    std::printf("n=%d p50_us=%ld p90_us=%ld p99_us=%ld max_us=%ld failed=%d\n", iterations,
                percentile(micros, 0.50), percentile(micros, 0.90), percentile(micros, 0.99),
                percentile(micros, 1.0), failed);
    return 0;
}

// Reads past the next whole "status" event of a status page's event stream.
bool nextStatusEvent(Connection& stream) {
    return stream.readPast("event: status\n") && stream.readPast("\n\n");
}

int events(const std::vector<std::string>& args) {
    std::string base;
    std::string slot = "orvak-slot-1";
    int iterations = 100;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--url") {
            base = args[i + 1];
        } else if (args[i] == "--slot") {
            slot = args[i + 1];
        } else if (args[i] == "--iterations") {
            iterations = std::atoi(args[i + 1].c_str());
        } else {
            die("events: unexpected argument " + args[i]);
        }
    }
    const Url streamUrl = parseUrl(base + "/events");
    Connection stream(streamUrl);
    if (!stream.open() || !stream.send(buildRequest("GET", streamUrl, "", {}, false)) ||
        !nextStatusEvent(stream)) {
        die("events: no event stream at " + base);
    }
    const Url change = parseUrl(base + "/slot/opened-pr");
    std::vector<long> micros;
    int failed = 0;
    for (int n = 0; n < iterations; ++n) {
        Connection poster(change);
        const std::string body = "{\"slot\":\"" + slot + "\",\"pr\":" + std::to_string(n + 1) + "}";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto start = Clock::now();
        if (!poster.open() || !poster.send(buildRequest("POST", change, body, {}, false)) ||
            !nextStatusEvent(stream)) {
            ++failed;
            continue;
        }
        micros.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
        if (poster.answer() != 200) {
            ++failed;
        }
    }
    std::printf("n=%d p50_us=%ld p90_us=%ld p99_us=%ld max_us=%ld failed=%d\n", iterations,
                percentile(micros, 0.50), percentile(micros, 0.90), percentile(micros, 0.99),
                percentile(micros, 1.0), failed);
    return 0;
}

// A field ("Threads:", "VmRSS:") of /proc/PID/status; -1 when unreadable.
long processField(const std::string& pid, const std::string& name) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name, 0) == 0) {
            return std::atol(line.c_str() + name.size());
        }
    }
    return -1;
}

int idle(const std::vector<std::string>& args) {
    std::string urlText;
    std::string pid;
    int connections = 1000;
    int iterations = 300;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        const std::string& arg = args[i];
        if (arg == "--url") {
            urlText = args[i + 1];
        } else if (arg == "--connections") {
            connections = std::atoi(args[i + 1].c_str());
        } else if (arg == "--iterations") {
            iterations = std::atoi(args[i + 1].c_str());
        } else if (arg == "--pid") {
            pid = args[i + 1];
        } else {
            die("idle: unexpected argument " + arg);
        }
    }
    const Url url = parseUrl(urlText);
    rlimit files{};  // one descriptor per held connection
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const long threadsBefore = processField(pid, "Threads:");
    const long rssBefore = processField(pid, "VmRSS:");
    std::vector<std::unique_ptr<Connection>> held;
    const std::string request = buildRequest("GET", url, "", {}, true);
    for (int i = 0; i < connections; ++i) {
        auto connection = std::make_unique<Connection>(url);
        if (!connection->open() || connection->exchange(request) != 200) {
            die("idle: connection " + std::to_string(i) + " was not answered");
        }
        held.push_back(std::move(connection));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long threads = processField(pid, "Threads:");
    long rss = processField(pid, "VmRSS:");
    const Call call{"GET", url, ""};
    std::vector<long> micros;
    int failed = 0;
    for (int n = 0; n < iterations; ++n) {
        const auto start = Clock::now();
        failed += runCall(call, n) ? 0 : 1;
        micros.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
        threads = std::max(threads, processField(pid, "Threads:"));
        rss = std::max(rss, processField(pid, "VmRSS:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::printf(
        "held=%zu threads_before=%ld threads=%ld rss_before_kib=%ld rss_kib=%ld p50_us=%ld "
        "p99_us=%ld max_us=%ld failed=%d\n",
        held.size(), threadsBefore, threads, rssBefore, rss, percentile(micros, 0.50),
        percentile(micros, 0.99), percentile(micros, 1.0), failed);
    return 0;
}

int load(const std::vector<std::string>& args) {
    std::string urlText;
    std::string body;
    std::vector<std::string> headers;
    int connections = 10;
    int requests = 1000;
    std::string signKey;
    std::string forgejoSecret;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        const std::string& arg = args[i];
        if (arg == "--url") {
            urlText = args[i + 1];
        } else if (arg == "--body") {
            body = readFile(args[i + 1]);
        } else if (arg == "--header") {
            headers.push_back(args[i + 1]);
        } else if (arg == "--connections") {
            connections = std::max(1, std::atoi(args[i + 1].c_str()));
        } else if (arg == "--requests") {
            requests = std::atoi(args[i + 1].c_str());
        } else if (arg == "--sign-key") {
            signKey = hexBytes(args[i + 1]);
            if (signKey.size() != 32) die("load: --sign-key wants 64 hex characters");
        } else if (arg == "--forgejo-secret") {
            forgejoSecret = args[i + 1];
        } else {
            die("load: unexpected argument " + arg);
        }
    }
    const Url url = parseUrl(urlText);
    // Every request is made before the clock starts, so that only the exchanges are timed (a
    // signed request's HMAC is the client's work, not the server's).
    std::vector<std::string> prepared;
    prepared.reserve(static_cast<std::size_t>(std::max(0, requests)));
    const std::string stamp = std::to_string(std::time(nullptr));
    for (int index = 0; index < requests; ++index) {
        std::vector<std::string> these;
        for (const auto& header : headers) {
            these.push_back(replaceAll(header, "{i}", std::to_string(index)));
        }
        const std::string thisBody = replaceAll(body, "{i}", std::to_string(index));
        if (!forgejoSecret.empty()) {
            these.push_back("X-Forgejo-Signature: " + hmacHex(forgejoSecret, thisBody));
        }
        if (!signKey.empty()) {
            these.push_back("X-Orvak-Timestamp: " + stamp);
            these.push_back("X-Orvak-Signature: v1=" +
                            hmacHex(signKey, stamp + "\nPOST\n" + url.path + "\n" + thisBody));
        }
        prepared.push_back(buildRequest("POST", url, thisBody, these, true));
    }
    std::atomic<int> next{0};
    std::atomic<int> good{0};
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int c = 0; c < connections; ++c) {
        workers.emplace_back([&] {
            std::optional<Connection> connection;
            for (int index = next.fetch_add(1); index < requests; index = next.fetch_add(1)) {
                const std::string& request = prepared[static_cast<std::size_t>(index)];
                for (int attempt = 0; attempt < 2; ++attempt) {
                    if (!connection || !connection->open()) {
                        connection.emplace(url);
                    }
                    const int status = connection->exchange(request);
                    if (status >= 200 && status < 300) {
                        good.fetch_add(1);
                        break;
                    }
                    connection.reset();  // closed by the peer: one retry on a new connection
                    if (status > 0) {
                        break;
                    }
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("requests=%d ok=%d rps=%.0f seconds=%.3f\n", requests, good.load(),
                requests / seconds, seconds);
    return 0;
}

// Follows the end of a log file for new lines.
class LogFollower {
public:
    explicit LogFollower(const std::string& path) : path_(path) {
        notify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (notify_ < 0 || ::inotify_add_watch(notify_, path.c_str(), IN_MODIFY) < 0) {
            die("chain: cannot watch " + path);
        }
    }
    ~LogFollower() { ::close(notify_); }
    LogFollower(const LogFollower&) = delete;
    LogFollower& operator=(const LogFollower&) = delete;

    // Skips what the file holds now.
    void skipToEnd() {
        struct stat info {};
        offset_ = ::stat(path_.c_str(), &info) == 0 ? info.st_size : 0;
        partial_.clear();
    }

    // Waits until a line that starts with `prefix` and contains `needle` has been added, at most
    // until `deadline`.
    bool waitFor(const std::string& prefix, const std::string& needle, Clock::time_point deadline) {
        for (;;) {
            std::ifstream file(path_, std::ios::binary);
            file.seekg(offset_);
            std::string added((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
            offset_ += static_cast<off_t>(added.size());
            partial_ += added;
            for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
                const std::string line = partial_.substr(0, end);
                partial_.erase(0, end + 1);
                if (line.rfind(prefix, 0) == 0 && line.find(needle) != std::string::npos) {
                    return true;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd ready{notify_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(std::min<long>(left.count(), 50))) > 0) {
                char events[4096];
                while (::read(notify_, events, sizeof events) > 0) {
                }
            }
        }
    }

private:
    std::string path_;
    int notify_ = -1;
    off_t offset_ = 0;
    std::string partial_;
};

int chain(const std::vector<std::string>& args) {
    std::string urlText;
    std::string body;
    std::vector<std::string> headers;
    std::string secret;
    std::string logPath;
    int iterations = 100;
    int offset = 0;
    std::vector<Call> after;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool valued = i + 1 < args.size();
        if (arg == "--url" && valued) {
            urlText = args[++i];
        } else if (arg == "--body" && valued) {
            body = readFile(args[++i]);
        } else if (arg == "--header" && valued) {
            headers.push_back(args[++i]);
        } else if (arg == "--forgejo-secret" && valued) {
            secret = args[++i];
        } else if (arg == "--log" && valued) {
            logPath = args[++i];
        } else if (arg == "--iterations" && valued) {
            iterations = std::atoi(args[++i].c_str());
        } else if (arg == "--offset" && valued) {
            offset = std::atoi(args[++i].c_str());
        } else if (arg == "--after" && i + 3 < args.size()) {
            after.push_back(Call{args[i + 1], parseUrl(args[i + 2]), readFile(args[i + 3])});
            i += 3;
        } else {
            die("chain: unexpected argument " + arg);
        }
    }
    const Url url = parseUrl(urlText);
    std::optional<LogFollower> log;
    if (!logPath.empty()) {
        log.emplace(logPath);
    }
    std::vector<long> micros;
    int failed = 0;
    for (int n = 0; n < iterations; ++n) {
        const std::string number = std::to_string(n + offset);
        const std::string thisBody = replaceAll(body, "{i}", number);
        std::vector<std::string> these;
        for (const auto& header : headers) {
            these.push_back(replaceAll(header, "{i}", number));
        }
        if (!secret.empty()) {
            these.push_back("X-Forgejo-Signature: " + hmacHex(secret, thisBody));
        }
        const std::string request = buildRequest("POST", url, thisBody, these, false);
        if (log) {
            log->skipToEnd();
        }
        const auto start = Clock::now();
        Connection connection(url);
        const int status = connection.open() ? connection.exchange(request) : -1;
        bool good = status >= 200 && status < 300;
        if (good && log) {
            good = log->waitFor("WAKEUP ", "\"issue\":" + number + ",",
                                start + std::chrono::seconds(10));
        }
        const auto elapsed = Clock::now() - start;
        for (const auto& call : after) {
            good = runCall(call, n + offset) && good;
        }
        if (!good) {
            ++failed;
            continue;
        }
        micros.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
    }
    std::printf("n=%d p50_us=%ld p90_us=%ld p99_us=%ld max_us=%ld failed=%d\n", iterations,
                percentile(micros, 0.50), percentile(micros, 0.90), percentile(micros, 0.99),
                percentile(micros, 1.0), failed);
    return 0;
}

std::string event(int issue, const std::string& comment) {
    return "{\"event\":\"issue_comment\",\"repo\":\"dorvel/orvak\",\"issue\":" +
           std::to_string(issue) + ",\"title\":\"Bench issue " + std::to_string(issue) +
           "\",\"user\":\"dev1\",\"comment\":\"" + comment + "\"}";
}

int state(const std::vector<std::string>& args) {
    std::string out;
    std::vector<std::pair<std::string, int>> busy;
    int queued = 0;
    std::size_t commentBytes = 0;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        const std::string& arg = args[i];
        if (arg == "--out") {
            out = args[i + 1];
        } else if (arg == "--busy") {
            const auto colon = args[i + 1].find(':');
            busy.emplace_back(args[i + 1].substr(0, colon),
                              std::atoi(args[i + 1].c_str() + colon + 1));
        } else if (arg == "--queued") {
            queued = std::atoi(args[i + 1].c_str());
        } else if (arg == "--comment-bytes") {
            commentBytes = std::strtoull(args[i + 1].c_str(), nullptr, 10);
        } else {
            die("state: unexpected argument " + arg);
        }
    }
    std::sort(busy.begin(), busy.end());
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file << "{\n  \"slots\": {";
    for (std::size_t i = 0; i < busy.size(); ++i) {
        file << (i ? ",\n" : "\n") << "    \"" << busy[i].first
             << "\": {\n      \"status\": \"busy\",\n      \"assigned_issue\": " << busy[i].second
             << ",\n      \"assigned_repo\": \"dorvel/orvak\",\n      \"assigned_at\": "
                "\"2026-01-01T00:00:00Z\"\n    }";
    }
    file << (busy.empty() ? "},\n" : "\n  },\n");
    std::string padding = "/claude fix the flaky test";
    if (padding.size() < commentBytes) {
        padding += std::string(commentBytes - padding.size(), 'x');
    }
    if (queued == 0) {
        file << "  \"queue\": null\n}";
        return 0;
    }
    file << "  \"queue\": [";
    for (int i = 0; i < queued; ++i) {
        // Issues from 1 000 000 on, so that requests the bench sends later never merge with them.
        file << (i ? ",\n" : "\n") << "    {\n      \"evt\": " << event(1000000 + i, padding)
             << ",\n      \"intent\": \"fix the flaky test\"\n    }";
    }
    file << "\n  ]\n}";
    return file ? 0 : 1;
}

int freePorts(int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = 0;
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        socklen_t size = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            die("no free port");
        }
        std::printf("%d\n", ntohs(address.sin_port));
        fds.push_back(fd);
    }
    for (int fd : fds) {
        ::close(fd);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        die("usage: benchtool latency|load|chain|state|idle|events|free-ports ...");
    }
    const std::string mode = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (mode == "latency") {
        return latency(args);
    }
    if (mode == "load") {
        return load(args);
    }
    if (mode == "chain") {
        return chain(args);
    }
    if (mode == "state") {
        return state(args);
    }
    if (mode == "idle") {
        return idle(args);
    }
    if (mode == "events") {
        return events(args);
    }
    if (mode == "free-ports" && argc == 3) {
        return freePorts(std::atoi(argv[2]));
    }
    die("unknown mode " + mode);
}
