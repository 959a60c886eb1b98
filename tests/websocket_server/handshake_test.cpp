// Reading a handshake request before answering it: the fields it shows, the
// refusal, and that accepting afterwards loses nothing the client sent.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "runtime/runtime.hpp"
#include "websocket/websocket.hpp"
#include "websocket_server.hpp"

namespace {

namespace rt = quarrow::runtime;
namespace asio = boost::asio;
using quarrow::websocket::IncomingHandshake;
using quarrow::websocket::WebSocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string request(const std::string& extra_fields) {
    return "GET / HTTP/1.1\r\n"
           "Host: 127.0.0.1:15108\r\n"
           "Upgrade: websocket\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n" +
           extra_fields + "\r\n";
}

// A request padded with a filler field to exactly `size` bytes.
std::string request_of_size(const std::string& extra_fields, std::size_t size) {
    const std::string bare = request(extra_fields + "X-Pad: \r\n");
    return request(extra_fields + "X-Pad: " + std::string(size - bare.size(), 'a') + "\r\n");
}

// A masked text frame "hi" as a client sends it (mask key zero).
const std::string kHiFrame("\x81\x82\x00\x00\x00\x00hi", 8);

class Handshake : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = std::move(rt::Runtime::build(2)).take();
        acceptor_.emplace(runtime_->executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    }
    void TearDown() override {
        if (writer_.joinable()) writer_.join();
        client_.reset();
        acceptor_.reset();
        runtime_.reset();
    }

    // Connects a plain client that writes `chunks` with a pause between them and
    // then ends its sending side, and reads the handshake request on the server side.
    IncomingHandshake read_handshake(std::vector<std::string> chunks) {
        if (writer_.joinable()) writer_.join();
        client_.emplace(client_io_);
        client_->connect(acceptor_->local_endpoint());
        writer_ = std::thread([this, chunks = std::move(chunks)] {
            for (const auto& chunk : chunks) {
                boost::system::error_code ec;
                asio::write(*client_, asio::buffer(chunk), ec);
                std::this_thread::sleep_for(20ms);
            }
            boost::system::error_code ec;
            client_->shutdown(tcp::socket::shutdown_send, ec);
        });
        auto read = runtime_->block_on([this]() -> rt::Task<std::optional<IncomingHandshake>> {
            tcp::socket s(asio::make_strand(runtime_->executor()));
            co_await acceptor_->async_accept(s, asio::use_awaitable);
            auto reading = IncomingHandshake::read(std::move(s));
            co_return co_await std::move(reading);
        }());
        return std::move(*read);
    }

    quarrow::Result<WebSocket> accept(IncomingHandshake handshake) {
        return runtime_->block_on([](IncomingHandshake h) -> rt::Task<quarrow::Result<WebSocket>> {
            auto accepting = WebSocket::accept(std::move(h));
            co_return co_await std::move(accepting);
        }(std::move(handshake)));
    }

    std::string read_message(WebSocket ws) {
        return runtime_->block_on([](WebSocket ws) -> rt::Task<std::string> {
            auto reading = ws.read();
            auto r = co_await std::move(reading);
            if (!r.ok() || !r->message) co_return "<no message>";
            co_return r->message->data;
        }(std::move(ws)));
    }

    // Everything the client receives until the server closes the connection.
    std::string client_reads_to_end() {
        if (writer_.joinable()) writer_.join();
        std::string got;
        boost::system::error_code ec;
        asio::read(*client_, asio::dynamic_buffer(got), ec);
        EXPECT_EQ(ec, asio::error::eof);
        return got;
    }

    std::unique_ptr<rt::Runtime> runtime_;
    std::optional<tcp::acceptor> acceptor_;
    asio::io_context client_io_;
    std::optional<tcp::socket> client_;
    std::thread writer_;
};

TEST_F(Handshake, ShowsEveryOriginFieldOfTheHead) {
    auto none = read_handshake({request("")});
    EXPECT_TRUE(none.origins().empty());

    auto two = read_handshake({request("Origin: null\r\norigin: https://example.org\r\n")});
    EXPECT_EQ(two.origins(), (std::vector<std::string>{"null", "https://example.org"}));
    EXPECT_EQ(quarrow::websocket_server::foreign_origin(two), "https://example.org");
}

// The head comes in pieces, split inside the field name and before its last line end.
TEST_F(Handshake, HeadInPiecesIsReadWhole) {
    const std::string full = request("Origin: http://localhost:3000\r\n");
    const auto split = full.find("igin");
    auto h = read_handshake(
        {full.substr(0, split), full.substr(split, full.size() - split - 1), full.substr(full.size() - 1)});
    EXPECT_EQ(h.origins(), std::vector<std::string>{"http://localhost:3000"});
    EXPECT_EQ(quarrow::websocket_server::foreign_origin(h), std::nullopt);
    auto ws = accept(std::move(h));
    EXPECT_TRUE(ws.ok()) << ws.error().message();
}

TEST_F(Handshake, RefusalAnswers403WithoutUpgradeAndCloses) {
    auto h = read_handshake({request("Origin: https://example.org\r\n")});
    runtime_->block_on([](IncomingHandshake h) -> rt::Task<void> {
        auto refusing = h.refuse();
        co_await std::move(refusing);
    }(std::move(h)));
    EXPECT_EQ(client_reads_to_end(),
              "HTTP/1.1 403 Forbidden\r\nServer: quarrow\r\nConnection: close\r\nContent-Type: text/plain\r\n"
              "Content-Length: 10\r\n\r\nForbidden\n");
}

// A first frame sent right behind the request, in the same write, is read as a message.
TEST_F(Handshake, BytesAfterTheHeadReachTheConnection) {
    // Sizes around what the handshake reads at once (1536 bytes): the head alone,
    // head and frame filling it exactly, and a frame that straddles its end.
    for (std::size_t size : {std::size_t{0}, std::size_t{1536} - kHiFrame.size(), std::size_t{1530}}) {
        SCOPED_TRACE(size);
        const std::string head = size ? request_of_size("", size) : request("");
        auto h = read_handshake({head + kHiFrame});
        auto ws = accept(std::move(h));
        ASSERT_TRUE(ws.ok()) << ws.error().message();
        EXPECT_EQ(read_message(std::move(ws).value()), "hi");
    }
}

struct FailingCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> origins;  // what the server still saw
};
void PrintTo(const FailingCase& c, std::ostream* os) { *os << c.name; }

class FailingHandshake : public Handshake, public ::testing::WithParamInterface<FailingCase> {};

// What the handshake cannot take fails in accept as before, after reading no further.
TEST_P(FailingHandshake, FailsInAccept) {
    auto h = read_handshake(GetParam().chunks);
    EXPECT_EQ(h.origins(), GetParam().origins);
    auto ws = accept(std::move(h));
    EXPECT_FALSE(ws.ok());
}

INSTANTIATE_TEST_SUITE_P(
    Heads, FailingHandshake,
    ::testing::Values(
        FailingCase{"not_http", {"this is not an HTTP upgrade request\r\n\r\n"}, {}},
        FailingCase{"not_an_upgrade",
                    {"GET / HTTP/1.1\r\nHost: x\r\nOrigin: https://example.org\r\n\r\n"},
                    {"https://example.org"}},
        // The end of the stream is kept for accept: reading again after it would wait forever.
        FailingCase{"closed_at_once", {}, {}},
        FailingCase{"closed_midway", {"GET / HTTP/1.1\r\nOrigin: https://example.org\r\n"}, {}},
        // Too long for the handshake, but its origin is still seen, so it can be refused.
        FailingCase{
            "too_long", {request_of_size("Origin: https://example.org\r\n", 4000)}, {"https://example.org"}},
        FailingCase{"too_long_for_reading", {request_of_size("Origin: https://example.org\r\n", 9000)}, {}}));

}  // namespace
