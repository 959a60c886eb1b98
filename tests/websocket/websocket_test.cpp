#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"
#include "support/websocket_pair.hpp"
#include "websocket/websocket.hpp"

namespace {

namespace rt = quarrow::runtime;
namespace asio = boost::asio;
using quarrow::websocket::WebSocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

class WebSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = std::move(rt::Runtime::build(4)).take();
        acceptor_.emplace(runtime_->executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port_ = acceptor_->local_endpoint().port();
    }
    void TearDown() override {
        acceptor_.reset();
        runtime_.reset();
    }

    // A connected pair: (server side, client side).
    std::pair<WebSocket, WebSocket> connect_pair() {
        return quarrow::testing::connected_websocket_pair(*runtime_, *acceptor_);
    }

    std::unique_ptr<rt::Runtime> runtime_;
    std::optional<tcp::acceptor> acceptor_;
    std::uint16_t port_ = 0;
};

// The close handshake started by the client; the server's read ends without a
// message. The server must be reading to answer the close: its read starts
// first, on a strand of its own, since this coroutine's strand blocks in
// reading.get().
rt::Task<void> close_from_client(WebSocket server, WebSocket client) {
    auto read_op = server.read();
    auto reading = asio::co_spawn(asio::make_strand(rt::Runtime::current().executor()), std::move(read_op),
                                  asio::use_future);
    auto closing = client.close(1000, "bye");
    auto closed = co_await std::move(closing);
    EXPECT_TRUE(closed.ok());
    auto r = reading.get();
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r.ok() && r->message.has_value());
}

TEST_F(WebSocketTest, CarriesTextAndBinaryAndReportsAProperClose) {
    auto [server, client] = connect_pair();
    auto got =
        runtime_->block_on([](WebSocket server, WebSocket client) -> rt::Task<std::vector<std::string>> {
            std::vector<std::string> out;
            auto w1 = client.write_text("hello");
            auto r1 = co_await std::move(w1);
            EXPECT_TRUE(r1.ok());
            auto w2 = client.write_binary(std::string("\x00\x01", 2));
            auto r2 = co_await std::move(w2);
            EXPECT_TRUE(r2.ok());
            for (int i = 0; i < 2; ++i) {
                auto r = co_await server.read();
                EXPECT_TRUE(r.ok() && r->message);
                if (r.ok() && r->message)
                    out.push_back((r->message->binary ? "b:" : "t:") + r->message->data);
            }
            auto closing = close_from_client(server, client);
            co_await std::move(closing);
            co_return out;
        }(server, client));
    EXPECT_EQ(got, (std::vector<std::string>{"t:hello", std::string("b:\x00\x01", 4)}));
}

// Both ends send at once what they write: a message written right after another
// (metadata, then its tile bytes) must not wait for the peer's acknowledgement.
TEST_F(WebSocketTest, AcceptedAndConnectedSocketsSendWithoutDelay) {
    auto [server, client] = connect_pair();
    EXPECT_TRUE(server.no_delay());
    EXPECT_TRUE(client.no_delay());
}

// A large message leaves as one frame (FIN set, the whole length in its
// header), not as a run of small fragments that each cost a write.
TEST_F(WebSocketTest, ALargeMessageLeavesAsOneFrame) {
    constexpr std::size_t kSize = 100'000;
    auto raw = std::async(std::launch::async, [port = port_] {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        const std::string upgrade =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        asio::write(s, asio::buffer(upgrade));
        std::string response;
        asio::read_until(s, asio::dynamic_buffer(response), "\r\n\r\n");
        const std::size_t head = response.find("\r\n\r\n") + 4;
        std::string frame = response.substr(head);
        if (frame.size() < 10) {
            std::string more(10 - frame.size(), '\0');
            asio::read(s, asio::buffer(more));
            frame += more;
        }
        std::uint64_t length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(frame[i]);
        // The rest of the frame is read, so that the writer never sees the
        // connection go away.
        if (length <= kSize && frame.size() < 10 + length) {
            std::string rest(10 + length - frame.size(), '\0');
            boost::system::error_code ignored;
            asio::read(s, asio::buffer(rest), ignored);
        }
        return std::tuple{static_cast<unsigned char>(frame[0]), static_cast<unsigned char>(frame[1]), length};
    });
    runtime_->block_on([](tcp::acceptor& acceptor) -> rt::Task<void> {
        tcp::socket s(asio::make_strand(rt::Runtime::current().executor()));
        co_await acceptor.async_accept(s, asio::use_awaitable);
        auto accepting = WebSocket::accept(std::move(s));
        auto server = co_await std::move(accepting);
        EXPECT_TRUE(server.ok());
        if (!server.ok()) co_return;
        auto writing = server->write_binary(std::string(kSize, 'x'));
        auto written = co_await std::move(writing);
        EXPECT_TRUE(written.ok());
    }(*acceptor_));
    const auto [first, second, length] = raw.get();
    EXPECT_EQ(first, 0x82);  // FIN, binary
    EXPECT_EQ(second, 127);  // unmasked, 64-bit length follows
    EXPECT_EQ(length, kSize);
}

// Aborting a task that waits inside a read must end the task, never the process.
TEST_F(WebSocketTest, AbortingATaskWaitingInReadEndsIt) {
    for (int round = 0; round < 200; ++round) {
        auto [server, client] = connect_pair();
        std::promise<void> ended;
        auto handle =
            rt::spawn(runtime_->executor(), [](WebSocket ws, std::promise<void>& ended) -> rt::Task<void> {
                struct Guard {
                    std::promise<void>& p;
                    ~Guard() { p.set_value(); }
                } guard{ended};
                while (true) {
                    auto r = co_await ws.read();
                    if (!r.ok() || !r->message) co_return;
                }
            }(server, ended));
        if (round % 2) std::this_thread::sleep_for(1ms);
        // The abort races with the read ending on its own as the sockets go away.
        handle.abort();
        client.abort();
        server.abort();
        ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready) << "round " << round;
    }
}

// Reading in chunks: a message of many chunks, with a ping written while it is
// being written and small messages around it, arrives whole and in order,
// across chunk boundaries, and the loop reports the peer's close. A reader
// that stops early ends its loop with the memory of both buffers given back.
TEST_F(WebSocketTest, ChunkedReadsCarryFragmentedMessagesWholeAndInOrder) {
    std::string big(1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919 + i / 4096) & 0xff);
    for (const bool stop_early : {false, true}) {
        auto [server, client] = connect_pair();
        client.set_read_chunk(64 * 1024);
        std::vector<std::string> pings;
        client.set_control_callback(
            [&pings](quarrow::websocket::ControlFrame kind, std::string_view payload) {
                if (kind == quarrow::websocket::ControlFrame::Ping) pings.emplace_back(payload);
            });
        // A reader that stops early aborts its end: the writes after the
        // messages it took may then fail.
        auto writer = rt::spawn(runtime_->executor(),
                                [](WebSocket ws, std::string big, bool all_read) -> rt::Task<void> {
                                    auto w1 = ws.write_binary("ab");
                                    EXPECT_TRUE((co_await std::move(w1)).ok());
                                    // The ping goes out while the large message is being written:
                                    // the library may put it between the message's fragments.
                                    auto w2 = ws.write_binary(big);
                                    auto p = ws.ping("p1");
                                    auto both = std::move(w2) && std::move(p);
                                    auto [written, pinged] = co_await std::move(both);
                                    EXPECT_TRUE(written.ok());
                                    if (all_read) {
                                        EXPECT_TRUE(pinged.ok());
                                    }
                                    auto w3 = ws.write_text("between");
                                    const bool w3_ok = (co_await std::move(w3)).ok();
                                    auto w4 = ws.write_binary(big.substr(0, 100000));
                                    const bool w4_ok = (co_await std::move(w4)).ok();
                                    if (all_read) {
                                        EXPECT_TRUE(w3_ok);
                                        EXPECT_TRUE(w4_ok);
                                    }
                                    auto closing = ws.close(1000, "bye");
                                    (void)co_await std::move(closing);
                                }(server, big, !stop_early));
        std::vector<std::string> got;
        auto end =
            runtime_->block_on([](WebSocket ws, std::vector<std::string>& got,
                                  bool stop_early) -> rt::Task<quarrow::Result<quarrow::websocket::ReadEnd>> {
                auto reading = ws.read_each([&](const quarrow::websocket::MessageView& m) {
                    got.push_back((m.binary ? "b:" : "t:") + std::string(m.data));
                    return !(stop_early && got.size() == 2);
                });
                co_return co_await std::move(reading);
            }(client, got, stop_early));
        ASSERT_TRUE(end.ok()) << end.error().message();
        if (stop_early) {
            EXPECT_EQ(*end, quarrow::websocket::ReadEnd::Stopped);
            ASSERT_EQ(got.size(), 2u);
            EXPECT_LE(client.read_buffer_capacity(), quarrow::websocket::kKeptReadBufferBytes);
            client.abort();
        } else {
            EXPECT_EQ(*end, quarrow::websocket::ReadEnd::PeerClosed);
            ASSERT_EQ(got.size(), 4u);
            EXPECT_EQ(pings, std::vector<std::string>{"p1"});
        }
        EXPECT_EQ(got[0], "b:ab");
        EXPECT_TRUE(got[1] == "b:" + big) << "message 2 differs (" << got[1].size() << " bytes)";
        if (!stop_early) {
            EXPECT_EQ(got[2], "t:between");
            EXPECT_TRUE(got[3] == "b:" + big.substr(0, 100000));
        }
        for (int i = 0; i < 500 && !writer.finished(); ++i) std::this_thread::sleep_for(10ms);
    }
}

TEST_F(WebSocketTest, ConnectGivesUpAtItsTimeLimit) {
    // The listener accepts TCP but never answers the opening handshake.
    auto r = runtime_->block_on([this]() -> rt::Task<quarrow::Result<WebSocket>> {
        auto op = WebSocket::connect("127.0.0.1", port_, "/", 200ms);
        co_return co_await std::move(op);
    }());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), quarrow::ErrorKind::TimedOut);
    EXPECT_EQ(r.error().context("outer").kind(), quarrow::ErrorKind::TimedOut);
}

TEST_F(WebSocketTest, ConnectToAClosedPortFails) {
    auto closed_port = port_;
    acceptor_.reset();
    auto r = runtime_->block_on([closed_port]() -> rt::Task<quarrow::Result<WebSocket>> {
        auto op = WebSocket::connect("127.0.0.1", closed_port, "/", 1s);
        co_return co_await std::move(op);
    }());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), quarrow::ErrorKind::Other);
}

// How a connection ended is told by the failed operation's kind, never by its text.
TEST_F(WebSocketTest, AReadEndedByADroppedConnectionIsEndOfStream) {
    auto [server, client] = connect_pair();
    client.abort();  // no close frame
    auto r =
        runtime_->block_on([](WebSocket ws) -> rt::Task<quarrow::Result<quarrow::websocket::ReadResult>> {
            auto op = ws.read();
            co_return co_await std::move(op);
        }(server));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), quarrow::ErrorKind::EndOfStream) << r.error().message();
    EXPECT_TRUE(quarrow::websocket::is_end_of_stream(r.error()));
    EXPECT_FALSE(quarrow::websocket::is_closed_normally(r.error()));
}

}  // namespace
