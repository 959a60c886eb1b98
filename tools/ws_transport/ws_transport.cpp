// The one source file of the peer that compiles the WebSocket library.
#include "ws_transport.hpp"

#include <iostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace ws_transport {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Per-connection state behind WsConnection; once drop() sets dropped, read, both writes and close
// return at once without touching the closed socket.
struct WsConnection::Impl {
    explicit Impl(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
    // reason is set only when read() fails, and remote holds "address:port" from accept().
    std::string reason;
    std::string remote;
    bool dropped = false;
};

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::~WsConnection() = default;

asio::awaitable<std::optional<Frame>> WsConnection::read() {
    if (impl_->dropped) co_return std::nullopt;
    // The buffer is cleared before each read so that it holds only the new message, and its first
    // n bytes are that message.
    impl_->buffer.clear();
    auto [ec, n] = co_await impl_->ws.async_read(impl_->buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        // This error means the other side sent a close frame; its code and any text are kept, e.g.
        // code 1000 with text "bye" gives close frame code 1000 reason "bye".
        if (ec == websocket::error::closed) {
            auto r = impl_->ws.reason();
            impl_->reason = "close frame code " + std::to_string(r.code);
            if (!r.reason.empty()) impl_->reason += " reason \"" + std::string(r.reason.c_str()) + "\"";
        } else {
            // Any other failure keeps the system error message.
            impl_->reason = ec.message();
        }
        co_return std::nullopt;
    }
    Frame f;
    // got_binary reports the opcode of the message just read.
    f.kind = impl_->ws.got_binary() ? Frame::Kind::Binary : Frame::Kind::Text;
    auto data = impl_->buffer.cdata();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    f.data.assign(p, p + n);
    co_return f;
}

asio::awaitable<bool> WsConnection::write_binary(std::span<const std::uint8_t> bytes) {
    if (impl_->dropped) co_return false;
    // The opcode is set on each call because text and binary writes share one stream setting.
    impl_->ws.binary(true);
    auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(bytes.data(), bytes.size()),
                                                  asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
}

asio::awaitable<bool> WsConnection::write_text(std::string_view text) {
    if (impl_->dropped) co_return false;
    impl_->ws.text(true);
    auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text.data(), text.size()),
                                                  asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
}

asio::awaitable<bool> WsConnection::close(std::uint16_t code) {
    if (impl_->dropped) co_return false;
    // Only the code is sent, with no reason text.
    const websocket::close_reason reason(code);
    auto [ec] = co_await impl_->ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

void WsConnection::drop() {
    impl_->dropped = true;
    // Errors are ignored because drop() has no way to report them and the socket may already have
    // failed.
    beast::error_code ignored;
    auto& sock = impl_->ws.next_layer();
    sock.set_option(asio::socket_base::linger(true, 0), ignored);  // reset, no orderly shutdown
    sock.close(ignored);
}

const std::string& WsConnection::closed_reason() const { return impl_->reason; }
std::string WsConnection::remote() const { return impl_->remote; }

struct WsListener::Impl {
    Impl(asio::any_io_executor ex, std::uint16_t port) : acceptor(ex) {
        // Binding only the loopback address means only local peers can connect; open, bind and
        // listen each throw on failure.
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
        acceptor.open(ep.protocol());
        acceptor.bind(ep);
        acceptor.listen();
    }
    tcp::acceptor acceptor;
};

WsListener::WsListener(asio::any_io_executor ex, std::uint16_t port)
    : impl_(std::make_unique<Impl>(std::move(ex), port)) {}
WsListener::~WsListener() = default;

// This reads the bound endpoint, so after binding port 0 it returns the port the system chose.
std::uint16_t WsListener::port() const { return impl_->acceptor.local_endpoint().port(); }

void WsListener::close() {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
}

asio::awaitable<std::unique_ptr<WsConnection>> WsListener::accept() {
    for (;;) {
        // Without as_tuple, an accept error, such as the one after close(), is thrown out of
        // accept().
        tcp::socket sock = co_await impl_->acceptor.async_accept(asio::use_awaitable);
        beast::error_code ignored;
        // Nagle's delay is turned off so that small messages go out at once; a failure here is
        // ignored.
        sock.set_option(tcp::no_delay(true), ignored);
        auto impl = std::make_unique<WsConnection::Impl>(std::move(sock));
        auto ep = impl->ws.next_layer().remote_endpoint(ignored);
        impl->remote = ep.address().to_string() + ":" + std::to_string(ep.port());
        impl->ws.read_message_max(0);  // the peer is a test fixture: no size limit
        // A message goes out as one frame, in as few writes as the socket
        // takes, not as a frame and a write per 4 KB.
        impl->ws.auto_fragment(false);
        // A failed handshake is logged and the loop waits for the next client, so one bad client
        // does not end accept().
        auto [ec] = co_await impl->ws.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            std::cerr << "WebSocket handshake from " << impl->remote << " failed: " << ec.message() << "\n";
            continue;
        }
        co_return std::make_unique<WsConnection>(std::move(impl));
    }
}

}  // namespace ws_transport
