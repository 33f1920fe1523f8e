// HTTP/1.1 requests as the services' server reads them: Beast's request parser with the server's
// settings (1 MiB of headers, no parser body limit, the body read through a buffer body in chunks
// and held to the route's cap, pipelined requests read from the same buffer while the connection
// is kept alive). The input is what a client sends on one connection; it arrives in fragments so
// that every parser state meets a buffer boundary.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "fuzz_input.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

constexpr std::uint32_t kHeaderLimit = 1u << 20;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::uint64_t kDiscardLimit = 256 * 1024;
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
constexpr int kMostRequests = 64;

struct BodyCap {
    std::uint64_t bytes;
    bool reject;
};

// Routes with caps of the kinds the services give theirs (small, so fuzz inputs cross them).
std::optional<std::optional<BodyCap>> routeCap(std::string_view path) {
    if (path == "/register") return BodyCap{64, true};
    if (path == "/wakeup") return BodyCap{256, false};
    if (path == "/forgejo") return BodyCap{1 << 20, true};
    if (path == "/slots" || path == "/healthz") return std::optional<BodyCap>{};
    return std::nullopt;
}

// A connection's bytes, handed out a few at a time.
class FragmentedStream {
public:
    FragmentedStream(std::string_view bytes, std::size_t fragment)
        : rest_(bytes), fragment_(fragment) {}

    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
        if (rest_.empty()) {
            ec = asio::error::eof;
            return 0;
        }
        ec = {};
        const std::size_t n = asio::buffer_copy(
            buffers, asio::buffer(rest_.data(), std::min(fragment_, rest_.size())));
        rest_.remove_prefix(n);
        return n;
    }

    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    std::string_view rest_;
    std::size_t fragment_;
};

// The server's split of a target into path and query.
std::string pathOf(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() > scheme.size() &&
            std::equal(scheme.begin(), scheme.end(), target.begin(), [](char a, char b) {
                return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
            })) {
            const auto slash = target.find('/', scheme.size());
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            break;
        }
    }
    return std::string(target.substr(0, target.find('?')));
}

enum class BodyResult { Complete, TooLarge, Failed };

BodyResult readBody(FragmentedStream& stream, boost::beast::flat_buffer& buffer,
                    http::request_parser<http::buffer_body>& parser,
                    const std::optional<BodyCap>& limit, std::string& body, bool& truncated) {
    const std::uint64_t cap = limit ? limit->bytes : kUnlimited;
    const bool reject = limit && limit->reject;
    const auto length = parser.content_length();
    if (reject && length && *length > cap) return BodyResult::TooLarge;
    while (!parser.is_done() && body.size() <= cap) {
        const std::uint64_t room = cap - body.size();
        const std::size_t want =
            room >= kReadChunk ? kReadChunk : static_cast<std::size_t>(room) + 1;
        const std::size_t old = body.size();
        body.resize(old + want);
        parser.get().body().data = body.data() + old;
        parser.get().body().size = want;
        error_code ec;
        http::read(stream, buffer, parser, ec);
        body.resize(old + want - parser.get().body().size);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return BodyResult::Failed;
    }
    if (body.size() > cap) {
        if (reject) return BodyResult::TooLarge;
        body.resize(static_cast<std::size_t>(cap));
        truncated = true;
    }
    return BodyResult::Complete;
}

bool discardBody(FragmentedStream& stream, boost::beast::flat_buffer& buffer,
                 http::request_parser<http::buffer_body>& parser, std::uint64_t most) {
    std::vector<char> scratch(kReadChunk);
    std::uint64_t dropped = 0;
    while (!parser.is_done()) {
        if (dropped > most) return false;
        parser.get().body().data = scratch.data();
        parser.get().body().size = scratch.size();
        error_code ec;
        http::read(stream, buffer, parser, ec);
        dropped += scratch.size() - parser.get().body().size;
        if (ec && ec != http::error::need_buffer) return false;
    }
    return true;
}

// Reads one request; true when the connection would stay open for another.
bool serveOne(FragmentedStream& stream, boost::beast::flat_buffer& buffer) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) return false;  // the server answers 400 or 431, or the peer is gone
    const auto& head = parser.get();
    const std::string target(head.target());
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& field : head) {
        headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    orvak::fuzz::require(std::string(head.method_string()).find(' ') == std::string::npos,
                         "a method holds no blank");
    bool keep = parser.keep_alive();
    const auto route = routeCap(pathOf(target));
    if (!route) return keep && discardBody(stream, buffer, parser, kDiscardLimit);
    std::string body;
    bool truncated = false;
    switch (readBody(stream, buffer, parser, *route, body, truncated)) {
        case BodyResult::Complete:
            if (*route) {
                orvak::fuzz::require(body.size() <= (*route)->bytes, "a body is held to its cap");
            }
            if (truncated) keep = keep && discardBody(stream, buffer, parser, kUnlimited);
            return keep;
        case BodyResult::TooLarge:
        case BodyResult::Failed:
            return false;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = orvak::fuzz::asText(data, size);
    FragmentedStream stream(input, 1 + size % 61);
    boost::beast::flat_buffer buffer;
    try {
        for (int i = 0; i < kMostRequests && serveOne(stream, buffer); ++i) {
        }
    } catch (const std::length_error&) {
        // Beast refuses to store a header or trailer field of 64 KiB or more by throwing; the
        // server ends the connection (or answers 431) then.
    }
    return 0;
}
