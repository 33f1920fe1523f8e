#pragma once
// The Boost.Asio and Beast parts the server's files use, included first by each of them so that
// every one sees the same configuration. No file outside the server includes Asio: it is slow to
// compile.

// Asio's handler fences are std::atomic_thread_fence, which ThreadSanitizer cannot model (GCC
// refuses it under -Werror). Handlers cross threads through the scheduler's mutex, which the
// sanitizer does see, so the fences are left out of sanitized builds.
#if defined(__SANITIZE_THREAD__)
#define BOOST_ASIO_DISABLE_FENCED_BLOCK 1
#endif

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

namespace orvak::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

}  // namespace orvak::net::detail
