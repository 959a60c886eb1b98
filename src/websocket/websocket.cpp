#include "websocket/websocket.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket.hpp>

namespace quarrow::websocket {

namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace http = boost::beast::http;
using asio::use_awaitable;
using boost::system::error_code;

// The socket beneath the WebSocket layer. The layer reads a frame's header
// into a small buffer of its own and each fragment's payload separately, so a
// peer that writes large messages in small fragments costs two socket reads,
// and two passes through the scheduler, per fragment. With a chunk size set,
// the socket is read in chunks of that size instead and the layer's reads are
// served from memory while the chunk lasts; without one, reads go straight
// to the socket.
class ChunkedSocket {
public:
    using executor_type = tcp::socket::executor_type;

    explicit ChunkedSocket(tcp::socket socket) : socket_(std::move(socket)) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    // The socket itself, also as the lowest layer the WebSocket layer sees.
    tcp::socket& next_layer() noexcept { return socket_; }
    const tcp::socket& next_layer() const noexcept { return socket_; }

    // Only while no read runs.
    void set_chunk(std::size_t bytes) { chunk_size_ = bytes; }
    // Gives the chunk's memory back (only while no read runs and nothing is left in it).
    void release_chunk() {
        if (begin_ == end_) {
            chunk_.reset();
            begin_ = end_ = 0;
        }
    }

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& to) {
                if (begin_ < end_) {
                    // Served from memory. A post would send the strand through
                    // the scheduler, which wakes another thread for each of a
                    // message's fragments; completing on the running strand
                    // costs nothing, so that is done up to a bounded nesting
                    // depth (the stack), and posted beyond it.
                    const std::size_t n = take(to);
                    auto ex = asio::get_associated_executor(handler, socket_.get_executor());
                    auto completion = beast::bind_front_handler(std::move(handler), error_code{}, n);
                    if (inline_completions >= kMaxInlineCompletions) {
                        asio::post(ex, std::move(completion));
                        return;
                    }
                    ++inline_completions;
                    struct Unnest {
                        ~Unnest() { --inline_completions; }
                    } unnest;
                    asio::dispatch(ex, std::move(completion));
                    return;
                }
                if (chunk_size_ == 0 || asio::buffer_size(to) >= chunk_size_) {
                    socket_.async_read_some(to, std::move(handler));
                    return;
                }
                if (!chunk_) chunk_ = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size_);
                auto ex = asio::get_associated_executor(handler, socket_.get_executor());
                socket_.async_read_some(asio::buffer(chunk_.get(), chunk_size_),
                                        asio::bind_executor(ex, [this, to, handler = std::move(handler)](
                                                                    error_code ec, std::size_t n) mutable {
                                            begin_ = 0;
                                            end_ = n;
                                            const std::size_t taken = n > 0 ? take(to) : 0;
                                            std::move(handler)(taken > 0 ? error_code{} : ec, taken);
                                        }));
            },
            token, buffers);
    }

    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    template <typename MutableBuffers>
    std::size_t take(const MutableBuffers& to) {
        const std::size_t n = asio::buffer_copy(to, asio::buffer(chunk_.get() + begin_, end_ - begin_));
        begin_ += n;
        return n;
    }

    // Completions from memory now running nested on this thread's stack
    // (thread-local: the socket may be gone when they return).
    static constexpr int kMaxInlineCompletions = 16;
    static thread_local int inline_completions;

    tcp::socket socket_;
    std::size_t chunk_size_ = 0;
    std::unique_ptr<std::uint8_t[]> chunk_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

thread_local int ChunkedSocket::inline_completions = 0;

// The WebSocket layer shuts the connection down through these (found by
// argument-dependent lookup); the socket's own do the work.
void teardown(beast::role_type role, ChunkedSocket& socket, error_code& ec) {
    bws::teardown(role, socket.next_layer(), ec);
}

template <typename Handler>
void async_teardown(beast::role_type role, ChunkedSocket& socket, Handler&& handler) {
    bws::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

struct WebSocket::Impl {
    // Each message goes out as one frame: split into frames of the write
    // buffer's 4 KB, a payload of megabytes took a write and a completion
    // hand-off per frame.
    explicit Impl(tcp::socket socket) : ws(std::move(socket)) { ws.auto_fragment(false); }
    bws::stream<ChunkedSocket> ws;
    beast::flat_buffer buffer;
    std::function<void(ControlFrame, std::string_view)> control_callback;

    auto strand() { return ws.get_executor(); }
    tcp::socket& socket() noexcept { return ws.next_layer().next_layer(); }

    void install_control_callback() {
        ws.control_callback([this](bws::frame_type kind, beast::string_view payload) {
            if (!control_callback) return;
            ControlFrame f = kind == bws::frame_type::ping   ? ControlFrame::Ping
                             : kind == bws::frame_type::pong ? ControlFrame::Pong
                                                             : ControlFrame::Close;
            control_callback(f, std::string_view(payload.data(), payload.size()));
        });
    }
};

namespace {

// Note on style: no temporary with a destructor inside a co_await expression (the
// awaitable is made in a statement of its own first); g++ 12 can destroy such
// temporaries twice.

Error from_code(const error_code& ec) {
    ErrorKind kind = ErrorKind::Other;
    if (ec == asio::error::eof)
        kind = ErrorKind::EndOfStream;
    else if (ec == bws::error::closed)
        kind = ErrorKind::ClosedNormally;
    else if (ec == asio::error::timed_out)
        kind = ErrorKind::TimedOut;
    return Error(kind, ec.message());
}

// Every connection carries requests and answers, often two messages back to back
// (metadata, then its payload): with Nagle's algorithm the second would wait for
// the peer's delayed acknowledgement.
void set_no_delay(tcp::socket& socket) {
    error_code ignored;  // a socket that is already gone fails its next operation anyway
    socket.set_option(tcp::no_delay(true), ignored);
}

// Runs `body` on the connection's strand and returns its result to the caller's
// executor. Cancelling the caller (aborting its task) cancels the socket's pending
// operations rather than the inner coroutine: Asio 1.81 forwards a cancellation into
// a co_spawn'ed coroutine through a posted handler that can outlive its target.
template <typename F>
auto on_strand(std::shared_ptr<WebSocket::Impl> impl, F body)
    -> asio::awaitable<typename std::invoke_result_t<F&>::value_type> {
    using R = typename std::invoke_result_t<F&>::value_type;
    auto state = co_await asio::this_coro::cancellation_state;
    auto slot = state.slot();
    if (slot.is_connected()) {
        std::weak_ptr<WebSocket::Impl> weak = impl;
        slot.assign([weak](asio::cancellation_type) {
            if (auto i = weak.lock()) {
                asio::post(i->strand(), [i] {
                    error_code ignored;
                    i->socket().cancel(ignored);
                });
            }
        });
    }
    auto op = asio::co_spawn(impl->strand(), std::move(body),
                             asio::bind_cancellation_slot(asio::cancellation_slot(), use_awaitable));
    if constexpr (std::is_void_v<R>) {
        co_await std::move(op);
        if (slot.is_connected()) slot.clear();
    } else {
        R result = co_await std::move(op);
        if (slot.is_connected()) slot.clear();
        co_return result;
    }
}

}  // namespace

std::string frame_debug(std::string_view kind, std::string_view bytes) {
    std::string out(kind);
    out += "([";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
    }
    out += "])";
    return out;
}

bool is_end_of_stream(const Error& error) { return error.kind() == ErrorKind::EndOfStream; }

bool is_closed_normally(const Error& error) { return error.kind() == ErrorKind::ClosedNormally; }

WebSocket::WebSocket() = default;
WebSocket::~WebSocket() = default;
WebSocket::WebSocket(const WebSocket&) = default;
WebSocket& WebSocket::operator=(const WebSocket&) = default;
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

asio::awaitable<IncomingHandshake> IncomingHandshake::read(tcp::socket socket) {
    // The handshake reads the head into a buffer of this size, with the parser used
    // here; bytes that it would leave unread are not read here either, so accept
    // goes on exactly as if it had read them itself.
    constexpr std::size_t kAcceptCapacity = 1536;
    // A longer head fails in accept, but is still read far enough to see its fields.
    constexpr std::size_t kHeadLimit = 8192;
    IncomingHandshake handshake(std::move(socket));
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeadLimit);
    parser.eager(false);
    std::size_t parsed = 0;
    auto& bytes = handshake.received_;
    while (!parser.is_header_done()) {
        if (parsed < bytes.size()) {
            error_code ec;
            const std::size_t used =
                parser.put(asio::buffer(bytes.data() + parsed, bytes.size() - parsed), ec);
            parsed += used;
            if (ec && ec != http::error::need_more) co_return handshake;  // not a head: accept reports it
            if (!ec && used > 0) continue;
        }
        const std::size_t before = bytes.size();
        const std::size_t limit = before < kAcceptCapacity ? kAcceptCapacity : kHeadLimit;
        if (before >= limit) co_return handshake;
        bytes.resize(limit);
        error_code ec;
        auto reading = handshake.socket_.async_read_some(asio::buffer(bytes.data() + before, limit - before),
                                                         asio::redirect_error(use_awaitable, ec));
        const std::size_t n = co_await std::move(reading);
        bytes.resize(before + n);
        if (ec) {
            // Kept for accept, which must not read again: after the end of the
            // stream, Asio would wait for readiness that never comes. Reported as
            // the handshake itself reports it.
            if (ec == asio::error::eof) {
                ec =
                    bytes.empty() ? error_code(bws::error::closed) : error_code(http::error::partial_message);
            }
            handshake.failure_ = from_code(ec);
            co_return handshake;
        }
    }
    for (const auto& field : parser.get()) {
        if (field.name() == http::field::origin) handshake.origins_.emplace_back(field.value());
    }
    co_return handshake;
}

asio::awaitable<void> IncomingHandshake::refuse() {
    static constexpr std::string_view kResponse =
        "HTTP/1.1 403 Forbidden\r\n"
        "Server: quarrow\r\n"
        "Connection: close\r\n"
        "Content-Type: text/plain\r\n"
        "Content-Length: 10\r\n"
        "\r\n"
        "Forbidden\n";
    error_code ec;
    auto writing =
        asio::async_write(socket_, asio::buffer(kResponse), asio::redirect_error(use_awaitable, ec));
    co_await std::move(writing);
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
}

asio::awaitable<Result<WebSocket>> WebSocket::accept(tcp::socket socket) {
    auto accepting = accept(IncomingHandshake(std::move(socket)));
    co_return co_await std::move(accepting);
}

asio::awaitable<Result<WebSocket>> WebSocket::accept(IncomingHandshake handshake) {
    if (handshake.failure_) co_return std::move(*handshake.failure_);
    set_no_delay(handshake.socket_);
    auto impl = std::make_shared<Impl>(std::move(handshake.socket_));
    impl->ws.set_option(bws::stream_base::decorator(
        [](bws::response_type& res) { res.set(beast::http::field::server, "quarrow"); }));
    auto op =
        on_strand(impl, [impl, received = std::move(handshake.received_)]() -> asio::awaitable<error_code> {
            error_code ec;
            co_await impl->ws.async_accept(asio::buffer(received), asio::redirect_error(use_awaitable, ec));
            co_return ec;
        });
    error_code ec = co_await std::move(op);
    if (ec) co_return from_code(ec);
    impl->install_control_callback();
    co_return WebSocket(std::move(impl));
}

asio::awaitable<Result<WebSocket>> WebSocket::connect(std::string host, std::uint16_t port,
                                                      std::string target, std::chrono::milliseconds timeout) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto impl = std::make_shared<Impl>(tcp::socket(asio::make_strand(ex)));
    auto attempt = [impl, host, port, target]() -> asio::awaitable<error_code> {
        error_code ec;
        auto address = asio::ip::make_address(host, ec);
        if (ec) co_return ec;
        co_await impl->socket().async_connect(tcp::endpoint(address, port),
                                              asio::redirect_error(use_awaitable, ec));
        if (ec) co_return ec;
        set_no_delay(impl->socket());
        co_await impl->ws.async_handshake(host + ":" + std::to_string(port), target,
                                          asio::redirect_error(use_awaitable, ec));
        co_return ec;
    };
    error_code ec;
    if (timeout.count() > 0) {
        auto limited = [impl, attempt, timeout]() -> asio::awaitable<error_code> {
            asio::steady_timer timer(impl->strand(), timeout);
            auto race = attempt() || timer.async_wait(use_awaitable);
            auto r = co_await std::move(race);
            if (r.index() == 0) co_return std::get<0>(r);
            error_code ignored;
            impl->socket().close(ignored);
            co_return asio::error::timed_out;
        };
        auto op = on_strand(impl, limited);
        ec = co_await std::move(op);
    } else {
        auto op = on_strand(impl, attempt);
        ec = co_await std::move(op);
    }
    if (ec) co_return from_code(ec);
    impl->install_control_callback();
    co_return WebSocket(std::move(impl));
}

asio::awaitable<Result<ReadResult>> WebSocket::read() {
    auto impl = impl_;
    auto op = on_strand(impl, [impl]() -> asio::awaitable<Result<ReadResult>> {
        error_code ec;
        impl->buffer.clear();
        co_await impl->ws.async_read(impl->buffer, asio::redirect_error(use_awaitable, ec));
        std::optional<Message> m;
        if (!ec) {
            auto data = impl->buffer.data();
            m = Message{impl->ws.got_binary(),
                        std::string(static_cast<const char*>(data.data()), data.size())};
        }
        // The buffer grows to the largest message read; one large message must
        // not keep that memory for the life of the connection.
        impl->buffer.consume(impl->buffer.size());
        if (impl->buffer.capacity() > kKeptReadBufferBytes) impl->buffer.shrink_to_fit();
        if (ec == bws::error::closed) co_return ReadResult{};
        if (ec) co_return from_code(ec);
        co_return ReadResult{std::move(m)};
    });
    co_return co_await std::move(op);
}

asio::awaitable<Result<ReadEnd>> WebSocket::read_each(std::function<bool(const MessageView&)> on_message) {
    auto impl = impl_;
    auto op =
        on_strand(impl, [impl, on_message = std::move(on_message)]() -> asio::awaitable<Result<ReadEnd>> {
            error_code ec;
            bool stopped = false;
            while (!stopped) {
                impl->buffer.clear();
                auto reading = impl->ws.async_read(impl->buffer, asio::redirect_error(use_awaitable, ec));
                co_await std::move(reading);
                if (ec) break;
                const auto data = impl->buffer.data();
                stopped = !on_message(
                    MessageView{impl->ws.got_binary(),
                                std::string_view(static_cast<const char*>(data.data()), data.size())});
                impl->buffer.consume(impl->buffer.size());
                // Messages of a steady stream reuse the buffer; a rare huge one does not keep it.
                if (impl->buffer.capacity() > kKeptStreamReadBufferBytes) impl->buffer.shrink_to_fit();
            }
            // Nothing is read until the next read: the memory goes back now.
            impl->buffer.consume(impl->buffer.size());
            if (impl->buffer.capacity() > kKeptReadBufferBytes) impl->buffer.shrink_to_fit();
            impl->ws.next_layer().release_chunk();
            if (stopped) co_return ReadEnd::Stopped;
            if (ec == bws::error::closed) co_return ReadEnd::PeerClosed;
            co_return from_code(ec);
        });
    co_return co_await std::move(op);
}

asio::awaitable<Result<void>> WebSocket::write(Message message) {
    auto impl = impl_;
    auto op = on_strand(impl, [impl, m = std::move(message)]() -> asio::awaitable<Result<void>> {
        error_code ec;
        impl->ws.binary(m.binary);
        co_await impl->ws.async_write(asio::buffer(m.data), asio::redirect_error(use_awaitable, ec));
        if (ec) co_return from_code(ec);
        co_return Result<void>{};
    });
    co_return co_await std::move(op);
}

asio::awaitable<Result<void>> WebSocket::ping(std::string payload) {
    auto impl = impl_;
    auto op = on_strand(impl, [impl, payload]() -> asio::awaitable<Result<void>> {
        error_code ec;
        co_await impl->ws.async_ping(bws::ping_data(payload.substr(0, 125)),
                                     asio::redirect_error(use_awaitable, ec));
        if (ec) co_return from_code(ec);
        co_return Result<void>{};
    });
    co_return co_await std::move(op);
}

asio::awaitable<Result<void>> WebSocket::pong(std::string payload) {
    auto impl = impl_;
    auto op = on_strand(impl, [impl, payload]() -> asio::awaitable<Result<void>> {
        error_code ec;
        co_await impl->ws.async_pong(bws::ping_data(payload.substr(0, 125)),
                                     asio::redirect_error(use_awaitable, ec));
        if (ec) co_return from_code(ec);
        co_return Result<void>{};
    });
    co_return co_await std::move(op);
}

asio::awaitable<Result<void>> WebSocket::close(std::optional<std::uint16_t> code, std::string reason) {
    auto impl = impl_;
    auto op = on_strand(impl, [impl, code, reason]() -> asio::awaitable<Result<void>> {
        error_code ec;
        bws::close_reason cr;
        if (code) {
            cr.code = *code;
            cr.reason = reason;
        }
        co_await impl->ws.async_close(cr, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return from_code(ec);
        co_return Result<void>{};
    });
    co_return co_await std::move(op);
}

asio::awaitable<void> WebSocket::close_without_waiting() {
    auto impl = impl_;
    auto op = on_strand(impl, [impl]() -> asio::awaitable<void> {
        // A client's close frame: FIN + opcode 8, masked, empty payload, zero mask.
        static const unsigned char frame[] = {0x88, 0x80, 0, 0, 0, 0};
        error_code ec;
        co_await asio::async_write(impl->socket(), asio::buffer(frame),
                                   asio::redirect_error(use_awaitable, ec));
        impl->socket().close(ec);
    });
    co_await std::move(op);
}

void WebSocket::abort() {
    if (!impl_) return;
    auto impl = impl_;
    asio::dispatch(impl->strand(), [impl] {
        error_code ec;
        impl->socket().shutdown(tcp::socket::shutdown_both, ec);
        impl->socket().close(ec);
    });
}

void WebSocket::set_control_callback(std::function<void(ControlFrame, std::string_view)> callback) {
    impl_->control_callback = std::move(callback);
}

void WebSocket::set_read_limit(std::size_t bytes) { impl_->ws.read_message_max(bytes); }

void WebSocket::set_read_chunk(std::size_t bytes) { impl_->ws.next_layer().set_chunk(bytes); }

std::size_t WebSocket::read_buffer_capacity() const { return impl_->buffer.capacity(); }

std::optional<tcp::endpoint> WebSocket::remote_endpoint() const {
    error_code ec;
    auto ep = impl_->socket().remote_endpoint(ec);
    if (ec) return std::nullopt;
    return ep;
}

std::optional<tcp::endpoint> WebSocket::local_endpoint() const {
    error_code ec;
    auto ep = impl_->socket().local_endpoint(ec);
    if (ec) return std::nullopt;
    return ep;
}

bool WebSocket::no_delay() const {
    error_code ec;
    tcp::no_delay option;
    impl_->socket().get_option(option, ec);
    return !ec && option.value();
}

bool WebSocket::is_open() const { return impl_ && impl_->ws.is_open(); }

}  // namespace quarrow::websocket
