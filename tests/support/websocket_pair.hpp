// A connected pair of WebSocket endpoints over loopback, for tests of either side.
#pragma once

#include <chrono>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"
#include "websocket/websocket.hpp"

namespace quarrow::testing {

// Connects a client to `acceptor` (listening on 127.0.0.1) and accepts it:
// (server side, client side).
inline std::pair<websocket::WebSocket, websocket::WebSocket> connected_websocket_pair(
    runtime::Runtime& rt, boost::asio::ip::tcp::acceptor& acceptor) {
    namespace asio = boost::asio;
    using websocket::WebSocket;
    return rt.block_on([&]() -> runtime::Task<std::pair<WebSocket, WebSocket>> {
        asio::ip::tcp::socket s(asio::make_strand(rt.executor()));
        // Started at once (a use_awaitable spawn would only start when awaited).
        auto client_op = asio::co_spawn(
            rt.executor(),
            WebSocket::connect("127.0.0.1", acceptor.local_endpoint().port(), "/", std::chrono::seconds(5)),
            asio::use_future);
        co_await acceptor.async_accept(s, asio::use_awaitable);
        auto server_op = WebSocket::accept(std::move(s));
        auto server = co_await std::move(server_op);
        auto client = client_op.get();
        EXPECT_TRUE(server.ok());
        EXPECT_TRUE(client.ok());
        co_return std::pair{std::move(server).value(), std::move(client).value()};
    }());
}

}  // namespace quarrow::testing
