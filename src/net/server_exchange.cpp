#include "net/server_exchange.h"

#include <sys/socket.h>

#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "net/server_answer.h"
#include "net/server_socket.h"
#include "net/server_text.h"

namespace orvak::net::detail {

namespace {

// Request headers may take up to 1 MiB, like Go's default.
constexpr std::uint32_t kHeaderLimit = 1u << 20;
// Bytes asked of the socket per read of a request's header: the header of a typical request and
// the start of its body arrive in one read.
constexpr std::size_t kHeaderRead = 4096;
// Bytes read from the socket per read of a body, and written per piece of an answer.
constexpr std::size_t kChunk = 64 * 1024;
// An idle connection's read buffer is given back above this size.
constexpr std::size_t kIdleBuffer = 16 * 1024;
// An unread body up to this size is discarded to keep the connection; a longer one closes it.
constexpr std::uint64_t kDiscardLimit = 256 * 1024;
// How long a closing connection keeps reading what the peer still sends, so that the peer is
// not reset before it has read the answer.
constexpr std::chrono::milliseconds kLingerTime{500};
// How often a connection whose answer the peer has not yet taken in looks again.
constexpr std::chrono::milliseconds kTakenCheck{100};
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

bool isLoopback(const asio::ip::address& address) {
    if (address.is_v4()) {
        return address.to_v4().is_loopback();
    }
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
    }
    return v6.is_loopback();
}

bool isParseError(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// "host:port", bracketing IPv6 literals.
std::string peerText(const tcp::endpoint& peer) {
    const std::string host = peer.address().to_string();
    if (host.find(':') != std::string::npos) {
        return fmt::format("[{}]:{}", host, peer.port());
    }
    return fmt::format("{}:{}", host, peer.port());
}

ServerResponse callHandler(const Handler& handler, const ServerRequest& request) {
    try {
        return handler(request);
    } catch (const std::exception&) {
        return ServerResponse::text(500, "internal server error");
    }
}

class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    Exchange(ExchangeShared& shared, tcp::socket socket, ConnectionTable::Slot slot, LoopLoad& load)
        : shared_(shared),
          options_(shared.options),
          socket_(std::move(socket)),
          fd_(socket_.native_handle()),
          slot_(slot),
          load_(load),
          lingerTimer_(socket_.get_executor()),
          keepAliveTimer_(socket_.get_executor()) {
        load_.connections.fetch_add(1, std::memory_order_relaxed);
        error_code ec;
        // Answers are first written at once, without a turn of the event loop; a socket that
        // cannot take all of it reports so instead of blocking.
        socket_.non_blocking(true, ec);
        const auto peer = socket_.remote_endpoint(ec);
        if (!ec) {
            remoteAddress_ = peerText(peer);
            fromLoopback_ = isLoopback(peer.address());
        }
    }
    ~Exchange() {
        if (stream_) stream_->end();
        end();
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    tcp::socket::executor_type socketExecutor() { return socket_.get_executor(); }

    // ---- waiting for a request ----

    void awaitRequest() {
        if (!shared_.connections.enter(slot_, Phase::Idle, options_.idleTimeout)) {
            return;
        }
        readNextRequest();
    }

    void readNextRequest() {
        if (buffer_.size() > 0) {
            // The next request came with the last one. It is taken on a later turn: answers go
            // out without one, and a long row of requests would otherwise nest ever deeper.
            asio::post(socket_.get_executor(),
                       [self = shared_from_this()] { self->startRequest(); });
            return;
        }
        if (buffer_.capacity() > kIdleBuffer) {
            buffer_.shrink_to_fit();
        }
        socket_.async_read_some(buffer_.prepare(kHeaderRead),
                                [self = shared_from_this()](error_code ec, std::size_t n) {
                                    if (!ec) {
                                        self->buffer_.commit(n);
                                        self->startRequest();
                                    }
                                });
    }

    void startRequest() {
        if (!shared_.connections.enter(slot_, Phase::Receiving, options_.requestTimeout)) {
            return;  // cut by a shutdown or to make room
        }
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(boost::none);
        parser_->eager(false);
        request_ = ServerRequest{};
        request_.remoteAddress = remoteAddress_;
        request_.fromLoopback = fromLoopback_;
        route_.reset();
        readHeader();
    }

private:
    using Step = void (Exchange::*)();
    using Failure = void (Exchange::*)(error_code);

    // ---- reading ----

    // Hands the parser what the buffer holds; need_more when it needs more bytes.
    error_code feed() {
        if (buffer_.size() == 0) {
            return http::error::need_more;
        }
        error_code ec;
        std::size_t used = 0;
        try {
            used = parser_->put(buffer_.data(), ec);
        } catch (const std::length_error&) {
            return http::error::header_limit;  // one line longer than a field may be stored
        }
        buffer_.consume(used);
        if (!ec && used == 0) {
            return http::error::need_more;
        }
        return ec;
    }

    // Reads up to `size` more bytes, then takes the `next` step, or `failed` when the connection
    // ended or broke (the end of the stream within a request is the parser's error).
    void readMore(std::size_t size, Step next, Failure failed) {
        socket_.async_read_some(buffer_.prepare(size), [self = shared_from_this(), next, failed](
                                                           error_code ec, std::size_t n) {
            if (!ec) {
                self->buffer_.commit(n);
                (*self.*next)();
                return;
            }
            if (ec == asio::error::eof) {
                ec = http::error::end_of_stream;
                if (self->parser_->got_some()) {
                    self->parser_->put_eof(ec);
                    if (!ec) {
                        (*self.*next)();
                        return;
                    }
                }
            }
            (*self.*failed)(ec);
        });
    }

    void readHeader() {
        while (!parser_->is_header_done()) {
            const error_code ec = feed();
            if (ec == http::error::need_more) {
                readMore(kHeaderRead, &Exchange::readHeader, &Exchange::headerFailed);
                return;
            }
            if (ec) {
                headerFailed(ec);
                return;
            }
        }
        headerRead();
    }

    void headerFailed(error_code ec) {
        if (ec == http::error::header_limit) {
            answerAndClose(ServerResponse::text(431, "431 Request Header Fields Too Large"));
        } else if (isParseError(ec)) {
            answerAndClose(ServerResponse::text(400, "400 Bad Request"));
        }
    }

    void headerRead() {
        const auto& head = parser_->get();
        version_ = head.version();
        request_.method = std::string(head.method_string());
        request_.target = std::string(head.target());
        splitTarget(request_.target, request_.path, request_.query);
        for (const auto& field : head) {
            request_.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        }
        const bool expectContinue =
            version_ >= 11 && equalFold(request_.header("Expect"), "100-continue");
        keep_ = parser_->keep_alive();
        parser_->eager(true);

        route_ = shared_.routes.find(request_.path);
        if (!route_) {
            response_ = ServerResponse::text(404, "404 page not found");
            // Without a 100 Continue the client may never send the body: close instead.
            keep_ = keep_ && !expectContinue;
            if (keep_) {
                discardUpTo(kDiscardLimit);
            } else {
                sendAnswer();
            }
            return;
        }
        cap_ = route_->limit ? route_->limit->bytes : kUnlimited;
        reject_ = route_->limit && route_->limit->over == BodyLimit::Over::Reject;
        const auto length = parser_->content_length();
        if (reject_ && length && *length > cap_) {
            bodyTooLarge();
            return;
        }
        if (!parser_->is_done() && expectContinue) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this()](error_code ec, std::size_t) {
                                  if (!ec) {
                                      self->readBody();
                                  }
                              });
            return;
        }
        readBody();
    }

    // Reads the body into the request, honouring the route's cap: one byte past the cap tells
    // whether the body is longer.
    void readBody() {
        std::string& body = request_.body;
        const auto length = parser_->content_length();
        while (!parser_->is_done() && body.size() <= cap_) {
            const std::uint64_t room = cap_ - body.size();
            std::size_t want = room >= kChunk ? kChunk : static_cast<std::size_t>(room) + 1;
            if (length && *length > body.size()) {  // no 64 KiB to clear for a small body
                want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(want, *length - body.size()));
            }
            const std::size_t old = body.size();
            body.resize(old + want);
            parser_->get().body().data = body.data() + old;
            parser_->get().body().size = want;
            const error_code ec = feed();
            body.resize(old + want - parser_->get().body().size);
            if (ec == http::error::need_more) {
                readMore(std::max(want, kHeaderRead), &Exchange::readBody, &Exchange::bodyFailed);
                return;
            }
            if (ec && ec != http::error::need_buffer) {
                bodyFailed(ec);
                return;
            }
        }
        if (body.size() > cap_) {
            if (reject_) {
                bodyTooLarge();
                return;
            }
            body.resize(static_cast<std::size_t>(cap_));
            request_.bodyTruncated = true;
        }
        runHandler();
    }

    void bodyFailed(error_code ec) {
        if (isParseError(ec)) {
            keep_ = false;
            response_ = ServerResponse::text(400, "400 Bad Request");
            sendAnswer();
        }
    }

    void bodyTooLarge() {
        keep_ = false;
        response_ = ServerResponse::text(413, "request body too large");
        sendAnswer();
    }

    // Reads and drops the rest of the body, at most `most` bytes, then sends the answer; the
    // connection closes after it when the body did not end.
    void discardUpTo(std::uint64_t most) {
        discardLeft_ = most;
        discard();
    }

    void discard() {
        scratch_.resize(kChunk);
        while (!parser_->is_done()) {
            parser_->get().body().data = scratch_.data();
            parser_->get().body().size = scratch_.size();
            const error_code ec = feed();
            const std::size_t dropped = scratch_.size() - parser_->get().body().size;
            if (dropped > discardLeft_) {
                keep_ = false;
                break;
            }
            discardLeft_ -= dropped;
            if (ec == http::error::need_more) {
                readMore(kChunk, &Exchange::discard, &Exchange::discardFailed);
                return;
            }
            if (ec && ec != http::error::need_buffer) {
                keep_ = false;
                break;
            }
        }
        scratch_ = {};
        sendAnswer();
    }

    void discardFailed(error_code) {
        keep_ = false;
        scratch_ = {};
        sendAnswer();
    }

    // ---- handling ----

    void runHandler() {
        shared_.connections.enter(slot_, Phase::Handling, {});
        if (route_->runOn == RunOn::IoThread) {
            response_ = callHandler(route_->handler, request_);
            if (shared_.settle && load_.connections.load(std::memory_order_relaxed) > 1) {
                // Queued behind the requests this thread found ready with this one, so that one
                // settle serves them all.
                asio::post(socket_.get_executor(), [self = shared_from_this()] {
                    self->shared_.settle();
                    self->handled();
                });
                return;
            }
            if (shared_.settle) {
                shared_.settle();  // alone on its thread: no other answer to wait for
            }
            handled();
            return;
        }
        // The pool thread has the exchange to itself until it posts the rest back.
        std::function<void()> task = [self = shared_from_this()] {
            self->response_ = callHandler(self->route_->handler, self->request_);
            asio::post(self->socket_.get_executor(), [self] { self->handled(); });
        };
        if (!shared_.pool.submit(task)) {
            response_ = ServerResponse::text(503, "server busy");
            response_.headers.emplace_back("Retry-After", "1");
            handled();
        }
    }

    void handled() {
        if (request_.bodyTruncated && keep_) {
            shared_.connections.enter(slot_, Phase::Receiving, options_.requestTimeout);
            discardUpTo(kUnlimited);
            return;
        }
        sendAnswer();
    }

    // ---- answering ----

    void answerAndClose(ServerResponse response) {
        version_ = 11;
        keep_ = false;
        request_ = ServerRequest{};
        response_ = std::move(response);
        writeAnswer();
    }

    void sendAnswer() {
        if (shared_.observer) {
            shared_.observer(request_, route_ ? std::string_view(request_.path) : "",
                             response_.status);
        }
        writeAnswer();
    }

    // Writes response_; keep_ asks for the connection to stay open, which the handler's
    // "Connection: close" or a shutdown can overrule.
    void writeAnswer() {
        if (!shared_.connections.enter(slot_, Phase::Writing, options_.requestTimeout)) {
            keep_ = false;
        }
        if (response_.stream) {
            startStream();
            return;
        }
        onWritten_ = std::move(response_.onWritten);
        if (response_.status < 100 || response_.status > 999) {
            response_ = ServerResponse::text(500, "internal server error");
            onWritten_ = nullptr;  // what the handler meant to hand out was not sent
        }
        const bool headOnly = request_.method == "HEAD";
        auto& out = answer_.emplace();
        composeAnswer(response_, version_, headOnly, keep_, out);
        const bool withBody = statusAllowsBody(response_.status);
        auto& serializer = serializer_.emplace(out);
        if (headOnly || !withBody) {
            http::async_write_header(socket_, serializer,
                                     [self = shared_from_this()](error_code ec, std::size_t) {
                                         self->pieceWritten(ec);
                                     });
            return;
        }
        serializer.limit(kChunk);
        writeFirstPiece();
    }

    // Writes what the socket takes at once; the rest, if any, as the socket takes it. An answer
    // that fits goes out without a turn of the event loop.
    void writeFirstPiece() {
        error_code ec;
        http::write_some(socket_, *serializer_, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            writePiece();
            return;
        }
        pieceWritten(ec);
    }

    // Piece by piece, each renewing the time limit: a slow reader that keeps reading gets a long
    // answer, one that stops reading is cut.
    void writePiece() {
        http::async_write_some(
            socket_, *serializer_,
            [self = shared_from_this()](error_code ec, std::size_t) { self->pieceWritten(ec); });
    }

    void pieceWritten(error_code ec) {
        if (ec) {
            answered(false);
            return;
        }
        if (!serializer_->is_done()) {
            shared_.connections.enter(slot_, Phase::Writing, options_.requestTimeout);
            writePiece();
            return;
        }
        if (keep_ && !onWritten_) {
            answerLeft();
            return;
        }
        awaitTaken();
    }

    // An answer whose delivery nobody waits on, on a connection that stays open: the connection
    // waits for its next request at once, and the table checks that the peer took the answer in
    // only should the connection still be idle at the answer's time limit. Saves asking the
    // socket after every answer; a peer that reads nothing is cut as before.
    void answerLeft() {
        serializer_.reset();
        answer_.reset();
        response_ = ServerResponse{};
        if (!shared_.connections.enterIdleAfterAnswer(slot_, options_.idleTimeout,
                                                      options_.requestTimeout)) {
            // A stop began meanwhile: the answer is seen out as a last one is.
            shared_.connections.enter(slot_, Phase::Writing, options_.requestTimeout);
            awaitTaken();
            return;
        }
        readNextRequest();
    }

    // The answer counts as written once the peer's side has taken all of it in, not when the
    // last piece is left with this side's socket: a peer that never reads is cut at the time limit.
    // The socket is made to report writable only once nothing is left unsent; a check now and then
    // keeps the wait from depending on that report alone.
    void awaitTaken() {
        if (unsentBytes(fd_) == 0) {
            answered(true);
            return;
        }
        awaitAllSent(fd_, true);
        const auto round = ++takenRound_;
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
            ++self->takenRound_;  // the check below is stale now
            awaitAllSent(self->fd_, false);
            if (unsentBytes(self->fd_) == 0) {
                self->answered(stillConnected(self->fd_));
            } else if (self->shared_.connections.wasCut(self->slot_) ||
                       (ec && ec != asio::error::operation_aborted)) {
                self->answered(false);
            } else {
                self->awaitTaken();
            }
        });
        lingerTimer_.expires_after(kTakenCheck);
        lingerTimer_.async_wait([self = shared_from_this(), round](error_code ec) {
            if (!ec && self->takenRound_ == round) {
                error_code ignored;
                self->socket_.cancel(ignored);  // the wait ends and looks again
            }
        });
        if (isWritable(fd_)) {  // all went out before the wait began
            error_code ignored;
            socket_.cancel(ignored);
        }
    }

    void answered(bool written) {
        serializer_.reset();
        answer_.reset();
        if (onWritten_) {
            auto report = std::move(onWritten_);
            onWritten_ = nullptr;
            report(written);
        }
        response_ = ServerResponse{};
        if (!written) {
            return;
        }
        if (keep_) {
            awaitRequest();
            return;
        }
        lingerClose();
    }

    // ---- streaming ----

    // Writes the head of a streaming answer, then whatever its stream is given, until the stream
    // ends, the peer leaves, or a write is not taken in within the time limit.
    void startStream() {
        stream_ = std::move(response_.stream);
        keep_ = false;
        onWritten_ = nullptr;
        const bool headOnly = request_.method == "HEAD";
        auto& out = answer_.emplace();
        ServerResponse head = response_;
        head.body.clear();
        head.sharedBody.reset();
        composeAnswer(head, version_, true, keep_, out);
        out.erase(http::field::content_length);
        out.set(http::field::connection, "close");
        auto& serializer = serializer_.emplace(out);
        http::async_write_header(socket_, serializer,
                                 [self = shared_from_this(), headOnly](error_code ec, std::size_t) {
                                     self->serializer_.reset();
                                     self->answer_.reset();
                                     if (ec || headOnly) {
                                         self->stopStream();
                                         return;
                                     }
                                     self->watchPeer();
                                     std::weak_ptr<Exchange> weak = self;
                                     auto executor = self->socket_.get_executor();
                                     self->stream_->attach([weak, executor] {
                                         asio::post(executor, [weak] {
                                             if (auto exchange = weak.lock()) exchange->pump();
                                         });
                                     });
                                     self->pump();
                                 });
    }

    // A streaming answer's peer sends nothing more; reading tells when it leaves.
    void watchPeer() {
        scratch_.resize(4096);
        socket_.async_read_some(asio::buffer(scratch_),
                                [self = shared_from_this()](error_code ec, std::size_t) {
                                    if (ec) {
                                        self->stopStream();
                                        return;
                                    }
                                    self->watchPeer();
                                });
    }

    void pump() {
        if (!stream_ || streamWriting_) return;
        bool over = false;
        streamPieces_ = stream_->take(over);
        if (over) {
            stopStream();
            return;
        }
        if (streamPieces_.empty()) {
            shared_.connections.enter(slot_, Phase::Streaming, {});
            if (!stream_->keepAlive().empty()) {
                keepAliveTimer_.expires_after(stream_->keepAliveEvery());
                keepAliveTimer_.async_wait([self = shared_from_this()](error_code ec) {
                    if (!ec && self->stream_) {
                        self->stream_->push(
                            std::make_shared<const std::string>(self->stream_->keepAlive()));
                    }
                });
            }
            return;
        }
        keepAliveTimer_.cancel();
        std::vector<asio::const_buffer> buffers;
        buffers.reserve(streamPieces_.size());
        for (const auto& piece : streamPieces_) {
            buffers.emplace_back(asio::buffer(piece->data(), piece->size()));
        }
        streamWriting_ = true;
        shared_.connections.enter(slot_, Phase::Writing, options_.requestTimeout);
        asio::async_write(socket_, buffers,
                          [self = shared_from_this()](error_code ec, std::size_t) {
                              self->streamWriting_ = false;
                              self->streamPieces_.clear();
                              if (ec) {
                                  self->stopStream();
                                  return;
                              }
                              self->pump();
                          });
    }

    // Ends the stream (its producers see it ended) and the connection.
    void stopStream() {
        if (stream_) {
            stream_->end();
            stream_->attach(nullptr);
            stream_.reset();
        }
        keepAliveTimer_.cancel();
        end();
    }

    // ---- closing ----

    // Ends the sending side and reads what the peer still sends for a short while, so that the
    // peer sees the answer rather than a reset.
    void lingerClose() {
        if (::shutdown(fd_, SHUT_WR) != 0) {
            return;
        }
        shared_.connections.enter(slot_, Phase::Closing, options_.requestTimeout);
        lingerTimer_.expires_after(kLingerTime);
        lingerTimer_.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec) {
                self->end();  // the pending read ends with it
            }
        });
        scratch_.resize(16 * 1024);
        lingerRead();
    }

    void lingerRead() {
        socket_.async_read_some(asio::buffer(scratch_),
                                [self = shared_from_this()](error_code ec, std::size_t) {
                                    if (ec) {
                                        self->lingerTimer_.cancel();
                                        return;
                                    }
                                    self->lingerRead();
                                });
    }

    // Forgets the connection, then closes its socket (the other way round, the table could cut
    // a descriptor already reused by a new connection).
    void end() {
        if (ended_) {
            return;
        }
        ended_ = true;
        load_.connections.fetch_sub(1, std::memory_order_relaxed);
        shared_.connections.release(slot_);
        error_code ignored;
        socket_.close(ignored);
    }

    ExchangeShared& shared_;
    const ServerOptions& options_;
    tcp::socket socket_;
    const int fd_;
    const ConnectionTable::Slot slot_;
    LoopLoad& load_;
    std::string remoteAddress_;
    bool fromLoopback_ = false;
    asio::steady_timer lingerTimer_;  // bounds lingering; paces the checks of an answer taken in
    unsigned takenRound_ = 0;         // the current check of an answer taken in
    bool ended_ = false;

    beast::flat_buffer buffer_;
    std::vector<char> scratch_;  // where discarded and lingering bytes go

    // The request under way.
    std::optional<http::request_parser<http::buffer_body>> parser_;
    ServerRequest request_;
    std::shared_ptr<const Route> route_;
    unsigned version_ = 11;
    bool keep_ = false;
    std::uint64_t cap_ = kUnlimited;
    bool reject_ = false;
    std::uint64_t discardLeft_ = 0;

    // Its answer.
    ServerResponse response_;
    std::function<void(bool)> onWritten_;
    std::optional<AnswerMessage> answer_;
    std::optional<http::response_serializer<http::span_body<const char>>> serializer_;

    // A streaming answer under way.
    std::shared_ptr<ServerStream> stream_;
    std::vector<std::shared_ptr<const std::string>> streamPieces_;  // being written
    bool streamWriting_ = false;
    asio::steady_timer keepAliveTimer_;
};

}  // namespace

void startExchange(ExchangeShared& shared, tcp::socket socket, ConnectionTable::Slot slot,
                   LoopLoad& load) {
    auto exchange = std::make_shared<Exchange>(shared, std::move(socket), slot, load);
    auto executor = exchange->socketExecutor();
    asio::post(executor, [exchange = std::move(exchange)] { exchange->awaitRequest(); });
}

}  // namespace orvak::net::detail
