#pragma once
// A connected socket read and written with plain blocking system calls, in the shape Beast's
// synchronous reads and writes expect (SyncReadStream, SyncWriteStream). The HTTP server serves
// each connection this way instead of through Asio's event loop: a socket known to the event loop
// wakes its thread whenever data arrives, once per request, for nothing. Included only by the
// server's translation unit.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace orvak::net::detail {

class SocketStream {
public:
    /// Reads and writes `fd`, which the caller owns and keeps open while the stream is used.
    explicit SocketStream(int fd) : fd_(fd) {}

    /// Receives into `buffers`; blocks until some data or the end arrives. The end of the stream
    /// is the error boost::asio::error::eof, as Beast expects.
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        return transfer(buffers, ec, true);
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    /// Sends from `buffers`; blocks until some of it is taken. A peer that has left is an error
    /// (never a SIGPIPE).
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        return transfer(buffers, ec, false);
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
#ifdef MSG_NOSIGNAL
    static constexpr int kSendFlags = MSG_NOSIGNAL;
#else
    static constexpr int kSendFlags = 0;  // the socket carries SO_NOSIGPIPE instead
#endif
    // Pieces handed to one system call; longer sequences are sent or filled in several calls.
    static constexpr std::size_t kMaxPieces = 16;

    template <class Buffers>
    std::size_t transfer(const Buffers& buffers, boost::system::error_code& ec, bool reading) {
        std::array<iovec, kMaxPieces> pieces{};
        std::size_t count = 0;
        std::size_t total = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && count < pieces.size(); ++it) {
            const auto piece = *it;
            if (piece.size() == 0) {
                continue;
            }
            pieces[count].iov_base = const_cast<void*>(static_cast<const void*>(piece.data()));
            pieces[count].iov_len = piece.size();
            total += piece.size();
            ++count;
        }
        ec = {};
        if (total == 0) {
            return 0;
        }
        msghdr message{};
        message.msg_iov = pieces.data();
        message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
        for (;;) {
            const ssize_t n =
                reading ? ::recvmsg(fd_, &message, 0) : ::sendmsg(fd_, &message, kSendFlags);
            if (n >= 0) {
                if (n == 0 && reading) {
                    ec = boost::asio::error::eof;
                }
                return static_cast<std::size_t>(n);
            }
            if (errno != EINTR) {
                ec = boost::system::error_code(errno, boost::system::system_category());
                return 0;
            }
        }
    }

    int fd_;
};

}  // namespace orvak::net::detail
