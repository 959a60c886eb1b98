#include "websocket/websocket.hpp"
#include "websocket_server.hpp"

namespace quarrow::websocket_server {

runtime::Task<Result<void>> accept_control_connection(boost::asio::ip::tcp::socket socket,
                                                      tb_manager::TbManager tb_manager) {
    (void)tb_manager;
    auto ws = co_await websocket::WebSocket::accept(std::move(socket));
    if (!ws.ok()) co_return std::move(ws).error().context("error accepting control connection");
    while (true) {
        auto r = co_await ws->read();
        if (!r.ok() || !r->message) break;
    }
    co_return Result<void>{};
}

}  // namespace quarrow::websocket_server
