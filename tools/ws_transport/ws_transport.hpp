// A loopback WebSocket listener and connection with a plain interface, shared
// by the stand-in simulators, so that only ws_transport.cpp compiles the WebSocket library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ws_transport {

namespace asio = boost::asio;

struct Frame {
    enum class Kind { Binary, Text };
    Kind kind = Kind::Binary;
    std::vector<std::uint8_t> data;
};

class WsConnection {
public:
    struct Impl;
    explicit WsConnection(std::unique_ptr<Impl> impl);
    ~WsConnection();

    // The next data message, or nothing once the other side closed the
    // connection or the connection failed; closed_reason() then tells why.
    asio::awaitable<std::optional<Frame>> read();
    // False when the connection can no longer be written to.
    asio::awaitable<bool> write_binary(std::span<const std::uint8_t> bytes);
    asio::awaitable<bool> write_text(std::string_view text);
    // Sends a close frame (the reader sees the answer).
    asio::awaitable<bool> close(std::uint16_t code);
    // Ends the TCP connection at once, without a close frame.
    void drop();

    const std::string& closed_reason() const;
    std::string remote() const;

private:
    std::unique_ptr<Impl> impl_;
};

class WsListener {
public:
    // Binds 127.0.0.1 on `port` (0 chooses a free one); throws on failure.
    WsListener(asio::any_io_executor ex, std::uint16_t port);
    ~WsListener();
    std::uint16_t port() const;
    // The next connection whose WebSocket handshake succeeded; throws when
    // the listener is closed.
    asio::awaitable<std::unique_ptr<WsConnection>> accept();
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ws_transport
