#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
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

TEST_F(WebSocketTest, CarriesTextAndBinaryAndReportsAProperClose) {
    auto [server, client] = connect_pair();
    auto got = runtime_->block_on([](WebSocket server, WebSocket client) -> rt::Task<std::vector<std::string>> {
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
            if (r.ok() && r->message) out.push_back((r->message->binary ? "b:" : "t:") + r->message->data);
        }
        // The server must be reading to answer the close: start its read first.
        // On a strand of its own: this coroutine's strand blocks in reading.get() below.
        auto read_op = server.read();
        auto reading = asio::co_spawn(asio::make_strand(rt::Runtime::current().executor()), std::move(read_op),
                                      asio::use_future);
        auto closing = client.close(1000, "bye");
        auto closed = co_await std::move(closing);
        EXPECT_TRUE(closed.ok());
        auto r = reading.get();
        EXPECT_TRUE(r.ok());
        EXPECT_FALSE(r.ok() && r->message.has_value());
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

// Aborting a task that waits inside a read must end the task, never the process.
TEST_F(WebSocketTest, AbortingATaskWaitingInReadEndsIt) {
    for (int round = 0; round < 200; ++round) {
        auto [server, client] = connect_pair();
        std::promise<void> ended;
        auto handle = rt::spawn(runtime_->executor(), [](WebSocket ws, std::promise<void>& ended) -> rt::Task<void> {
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

// Reading in chunks larger than the peer's frames: a message written in many
// small fragments, with a ping between its fragments and small messages
// around it, arrives whole and in order, across chunk boundaries, and the
// loop reports the peer's close. A reader that stops early ends its loop with
// the memory of both buffers given back.
TEST_F(WebSocketTest, ChunkedReadsCarryFragmentedMessagesWholeAndInOrder) {
    std::string big(1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919 + i / 4096) & 0xff);
    for (const bool stop_early : {false, true}) {
        auto [server, client] = connect_pair();
        client.set_read_chunk(64 * 1024);
        std::vector<std::string> pings;
        client.set_control_callback([&pings](quarrow::websocket::ControlFrame kind, std::string_view payload) {
            if (kind == quarrow::websocket::ControlFrame::Ping) pings.emplace_back(payload);
        });
        // The library writes a large message in fragments of a few kilobytes.
        auto writer = rt::spawn(runtime_->executor(), [](WebSocket ws, std::string big) -> rt::Task<void> {
            auto w1 = ws.write_binary("ab");
            EXPECT_TRUE((co_await std::move(w1)).ok());
            // The ping goes out while the large message is being written:
            // the library may put it between the message's fragments.
            auto w2 = ws.write_binary(big);
            auto p = ws.ping("p1");
            auto both = std::move(w2) && std::move(p);
            auto [written, pinged] = co_await std::move(both);
            EXPECT_TRUE(written.ok());
            EXPECT_TRUE(pinged.ok());
            auto w3 = ws.write_text("between");
            EXPECT_TRUE((co_await std::move(w3)).ok());
            auto w4 = ws.write_binary(big.substr(0, 100000));
            EXPECT_TRUE((co_await std::move(w4)).ok());
            auto closing = ws.close(1000, "bye");
            (void)co_await std::move(closing);
        }(server, big));
        std::vector<std::string> got;
        auto end = runtime_->block_on([](WebSocket ws, std::vector<std::string>& got,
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
    EXPECT_FALSE(r.ok());
}

TEST_F(WebSocketTest, ConnectToAClosedPortFails) {
    auto closed_port = port_;
    acceptor_.reset();
    auto r = runtime_->block_on([closed_port]() -> rt::Task<quarrow::Result<WebSocket>> {
        auto op = WebSocket::connect("127.0.0.1", closed_port, "/", 1s);
        co_return co_await std::move(op);
    }());
    EXPECT_FALSE(r.ok());
}

}  // namespace
