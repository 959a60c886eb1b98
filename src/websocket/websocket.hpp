// A WebSocket (RFC 6455) endpoint over a TCP socket, server or client side.
// Every operation runs on the connection's own strand, so one reader task and one
// writer task may use the same connection at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"

namespace quarrow::websocket {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Message {
    bool binary = false;
    std::string data;
};

enum class ControlFrame { Ping, Pong, Close };

// A read buffer up to this size is kept for the next message; a larger one,
// grown by a large message, is given back once that message has been read.
inline constexpr std::size_t kKeptReadBufferBytes = 64 * 1024;

// A message whose bytes stay in the connection's read buffer: valid only
// until the call it is passed to returns.
struct MessageView {
    bool binary = false;
    std::string_view data;
};

// How a loop of reads ended without a read error.
enum class ReadEnd {
    Stopped,     // the caller asked for no more
    PeerClosed,  // the peer closed the connection properly
};

// While a loop of reads runs, its buffer keeps up to this size between
// messages, so that a steady stream of large messages is read without
// growing a buffer for each; the loop gives it back when it ends.
inline constexpr std::size_t kKeptStreamReadBufferBytes = 4 * 1024 * 1024;

// What a read ends with: a data message, or the peer's close (no message).
struct ReadResult {
    std::optional<Message> message;  // empty: the peer closed the connection properly
};

// What a failed read or write was, for callers that treat the peer's going away
// differently from other failures.
bool is_end_of_stream(const Error& error);    // the TCP stream ended without a close frame
bool is_closed_normally(const Error& error);  // the close handshake has completed

// A frame's bytes in the form logs show them: Binary([1, 2, 255]), Ping([10]).
std::string frame_debug(std::string_view kind, std::string_view bytes);

// The server side of an opening handshake whose request head has been read but
// not yet answered, so that the server can decide on the request's fields before
// any upgrade. WebSocket::accept answers it from the bytes already read: nothing
// the peer sent is lost, and the head is parsed and limited as the handshake
// itself parses and limits it.
class IncomingHandshake {
public:
    // Reads the request head from an accepted socket. Never fails: a head that
    // cannot be read or parsed is left for WebSocket::accept to report, as it
    // reports any failed handshake.
    static asio::awaitable<IncomingHandshake> read(tcp::socket socket);

    // The value of every Origin field of a head that was read whole; none otherwise.
    const std::vector<std::string>& origins() const noexcept { return origins_; }

    tcp::socket& socket() noexcept { return socket_; }

    // Answers "403 Forbidden" without an upgrade and closes the connection.
    asio::awaitable<void> refuse();

private:
    friend class WebSocket;
    explicit IncomingHandshake(tcp::socket socket) : socket_(std::move(socket)) {}

    tcp::socket socket_;
    std::string received_;  // every byte read so far: the head and anything after it
    std::vector<std::string> origins_;
    std::optional<Error> failure_;  // the read failed or the peer ended the stream
};

class WebSocket {
public:
    WebSocket();
    ~WebSocket();
    WebSocket(const WebSocket&);
    WebSocket& operator=(const WebSocket&);
    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;

    // Server side: runs the opening handshake on an accepted socket. The socket
    // should have been accepted onto a strand (make_strand(io)).
    static asio::awaitable<Result<WebSocket>> accept(tcp::socket socket);
    // The same for a handshake whose request head has already been read.
    static asio::awaitable<Result<WebSocket>> accept(IncomingHandshake handshake);

    // Client side: TCP connect and opening handshake to ws://host:port/target.
    // `timeout` covers both; zero means no limit.
    static asio::awaitable<Result<WebSocket>> connect(std::string host, std::uint16_t port,
                                                      std::string target = "/",
                                                      std::chrono::milliseconds timeout = {});

    // Reads the next data message. Control frames are answered by the library and
    // reported to the control callback, if any.
    asio::awaitable<Result<ReadResult>> read();

    // Reads data messages one after another and passes each to `on_message`
    // (on the connection's strand, without copying its bytes) until it
    // answers false, the peer closes or a read fails. No hand-over between
    // threads per message: for a reader that takes a stream of messages.
    asio::awaitable<Result<ReadEnd>> read_each(std::function<bool(const MessageView&)> on_message);

    asio::awaitable<Result<void>> write(Message message);
    asio::awaitable<Result<void>> write_text(std::string text) {
        return write(Message{false, std::move(text)});
    }
    asio::awaitable<Result<void>> write_binary(std::string bytes) {
        return write(Message{true, std::move(bytes)});
    }
    asio::awaitable<Result<void>> ping(std::string payload = {});
    asio::awaitable<Result<void>> pong(std::string payload = {});

    // Sends a close frame (no status code when `code` is empty) and waits for the peer's.
    asio::awaitable<Result<void>> close(std::optional<std::uint16_t> code = std::nullopt,
                                        std::string reason = {});

    // Client side only: sends a close frame without payload and drops the TCP
    // connection at once, without waiting for the peer's answer.
    asio::awaitable<void> close_without_waiting();

    // Drops the TCP connection at once.
    void abort();

    // Called for every control frame received (on the connection's strand).
    void set_control_callback(std::function<void(ControlFrame, std::string_view)> callback);

    // Largest message accepted from the peer; larger ones fail the read.
    void set_read_limit(std::size_t bytes);

    // Reads the socket in chunks of up to this many bytes (0, the default: as
    // the WebSocket layer asks, in pieces as small as a frame header). For a
    // peer that sends many messages, or large ones in small fragments. Only
    // while no read runs.
    void set_read_chunk(std::size_t bytes);

    // Bytes the read buffer keeps between reads: at most kKeptReadBufferBytes,
    // whatever the size of the messages read before (read_each keeps more
    // while it runs). Only while no read runs.
    std::size_t read_buffer_capacity() const;

    std::optional<tcp::endpoint> remote_endpoint() const;
    std::optional<tcp::endpoint> local_endpoint() const;
    bool is_open() const;
    // Whether Nagle's algorithm is off on the connection's socket.
    bool no_delay() const;

    struct Impl;

private:
    explicit WebSocket(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace quarrow::websocket
