#pragma once
// The HTTP/1.1 exchange on one connection: reads each request, has its route's handler answer it
// (on the connection's I/O thread or on the handler pool, as the route says) and writes the answer,
// until the connection ends. Every step is an asynchronous operation on the connection's I/O
// thread, which serves other connections while this one waits.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "net/handler_pool.h"
#include "net/http_server.h"
#include "net/server_asio.h"
#include "net/server_connections.h"
#include "net/server_routes.h"

namespace orvak::net::detail {

/// What every exchange of a server shares; it outlives them all.
struct ExchangeShared {
    const ServerOptions& options;
    ConnectionTable& connections;
    HandlerPool& pool;
    RouteTable& routes;
    const AnswerObserver& observer;
    const std::function<void()>& settle;  // run after IoThread handlers, before their answers
};

/// How many connections one I/O thread serves: a connection alone on its thread has no others'
/// answers to wait for before a settle. Outlives the thread's connections.
struct LoopLoad {
    std::atomic<std::size_t> connections{0};
};

/// Starts serving `socket`, admitted as `slot`, on the socket's own I/O thread, whose load is
/// `load`.
void startExchange(ExchangeShared& shared, tcp::socket socket, ConnectionTable::Slot slot,
                   LoopLoad& load);

}  // namespace orvak::net::detail
