// A WebSocket session's ends: stopping from several ends at once, draining
// the queue before the peer closes, a failed write, a stop while a read is
// pending, and what the writer leaves behind when it lets go of its queue.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/process_memory.hpp"
#include "support/websocket_pair.hpp"
#include "websocket/client_session.hpp"
#include "websocket/session.hpp"

namespace {

using quarrow::testing::process_memory;

TEST(ClientLoops, AWritersLargeBacklogGoesBackToTheSystem) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
    auto [tx, rx] =
        quarrow::runtime::unbounded_queue<std::string>(+[](const std::string& s) { return s.size(); });
    // 128 MiB of queued messages, each followed by a small block that stays:
    // freed, the messages leave holes that the heap cannot shrink past.
    std::vector<std::unique_ptr<char[]>> kept;
    constexpr std::size_t kMessages = 2048;
    for (std::size_t i = 0; i < kMessages; ++i) {
        ASSERT_TRUE(tx.send(std::string(64 * 1024, 'x')).ok());
        kept.push_back(std::make_unique<char[]>(64));
    }
    const std::size_t full = process_memory(::getpid()).value().rss_kib;
    quarrow::websocket::let_go_of_queue(rx);
    const std::size_t after = process_memory(::getpid()).value().rss_kib;
    EXPECT_FALSE(tx.send("more").ok());  // the queue is closed
    EXPECT_LT(after + 100 * 1024, full)
        << "resident " << full << " KiB with the backlog, " << after << " KiB after";
}

namespace ws = quarrow::websocket;
namespace rt = quarrow::runtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using quarrow::Result;
using quarrow::testing::eventually;
using ws::WebSocket;

constexpr ws::ClientLoopTexts kTexts{
    "session_test",
    "client disconnected",
    "stream disconnected",
    "receive error",
    "incoming closed",
    "read loop ended",
    "outgoing closed",
    "send error",
    "write loop ended",
    "error",
    true,
};

using StringSession = ws::ClientSession<std::string, std::string>;

// A session of strings on the server end of a loopback pair; the test plays the peer.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture_ = quarrow::testing::install_capture("trace");
        runtime_ = rt::Runtime::build(4).value();
        acceptor_.emplace(runtime_->executor(),
                          asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    }
    void TearDown() override {
        session_.stop();
        session_ = {};
        acceptor_.reset();
        if (runtime_) runtime_->shutdown();
        quarrow::log::install(quarrow::log::Filter(), {});
    }

    // Starts the session; returns the peer's end.
    WebSocket start() {
        auto [server, peer] = quarrow::testing::connected_websocket_pair(*runtime_, *acceptor_);
        session_ = runtime_->block_on([](WebSocket s) -> rt::Task<StringSession> {
            co_return ws::start_client_session<std::string, std::string>(
                std::move(s), 0x1234, kTexts, "test write loop", "test read loop",
                [](std::string&& m) -> Result<ws::Message> {
                    return ws::Message{false, std::move(m)};
                },
                [](std::string_view text) -> Result<std::string> { return std::string(text); },
                +[](const std::string& m) { return m.size(); });
        }(std::move(server)));
        weak_ = session_.session;
        return std::move(peer);
    }

    // The next request the reader passed on; nothing once it has ended.
    std::optional<std::string> next_incoming() {
        return runtime_->block_on([this]() -> rt::Task<std::optional<std::string>> {
            auto receiving = session_.incoming.receive();
            co_return co_await std::move(receiving);
        }());
    }

    // The next message the peer reads; nothing once the connection has ended.
    std::optional<std::string> peer_reads(WebSocket& peer) {
        return runtime_->block_on([](WebSocket p) -> rt::Task<std::optional<std::string>> {
            auto reading = p.read();
            auto r = co_await std::move(reading);
            if (!r.ok() || !r->message) co_return std::nullopt;
            co_return std::move(r->message->data);
        }(peer));
    }

    std::size_t logged(const std::string& message) {
        auto taken = capture_->take();
        records_.insert(records_.end(), taken.begin(), taken.end());
        std::size_t n = 0;
        for (const auto& r : records_) n += r.message == message;
        return n;
    }

    quarrow::testing::CaptureSink* capture_ = nullptr;
    std::vector<quarrow::testing::Captured> records_;
    std::unique_ptr<rt::Runtime> runtime_;
    std::optional<asio::ip::tcp::acceptor> acceptor_;
    StringSession session_;
    std::weak_ptr<ws::Session> weak_;
};

// The owner, a failure and the peer may all end a session at the same
// moment: it stops once, the writer ends without a word and the reader at
// most reports the peer's going, once.
TEST_F(SessionTest, AStopFromSeveralEndsAtOnceStopsOnce) {
    for (int round = 0; round < 20; ++round) {
        const std::size_t reads_ended = logged("read loop ended");
        SCOPED_TRACE(round);
        WebSocket peer = start();
        auto session = session_.session;
        std::atomic<int> stopped{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> ends;
        for (int i = 0; i < 6; ++i) {
            ends.emplace_back([&] {
                while (!go) std::this_thread::yield();
                if (session->stop()) ++stopped;
            });
        }
        ends.emplace_back([&] {
            while (!go) std::this_thread::yield();
            peer.abort();
        });
        go = true;
        for (auto& t : ends) t.join();
        EXPECT_EQ(stopped.load(), 1);
        EXPECT_TRUE(session->stopped());
        EXPECT_FALSE(session->stop()) << "a later stop does nothing";
        session.reset();
        session_.stop();
        session_ = {};
        EXPECT_TRUE(eventually([&] { return weak_.expired(); })) << "the session outlived its tasks";
        EXPECT_LE(logged("read loop ended"), reads_ended + 1);
        EXPECT_EQ(logged("write loop ended"), 0u);
    }
}

// Messages queued before the owner lets go are all written, in order; the
// peer then closes the session properly.
TEST_F(SessionTest, QueuedMessagesAreSentInOrderBeforeANormalClose) {
    WebSocket peer = start();
    constexpr int kMessages = 2000;
    for (int i = 0; i < kMessages; ++i)
        ASSERT_TRUE(
            session_.outgoing.send(std::string(i % 7 == 0 ? 40000 : 20, 'a') + std::to_string(i)).ok());
    session_.detach();
    auto got = runtime_->block_on([](WebSocket p) -> rt::Task<std::vector<std::string>> {
        std::vector<std::string> texts;
        for (int i = 0; i < kMessages; ++i) {
            auto reading = p.read();
            auto r = co_await std::move(reading);
            if (!r.ok() || !r->message) break;
            texts.push_back(std::move(r->message->data));
        }
        auto closing = p.close(1000, "bye");
        auto closed = co_await std::move(closing);
        EXPECT_TRUE(closed.ok()) << closed.error().message();
        co_return texts;
    }(peer));
    ASSERT_EQ(got.size(), std::size_t{kMessages});
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_EQ(got[i], std::string(i % 7 == 0 ? 40000 : 20, 'a') + std::to_string(i)) << i;
    }
    EXPECT_TRUE(eventually([&] { return weak_.expired(); }));
    EXPECT_EQ(logged("outgoing closed"), 1u);
    EXPECT_EQ(logged("write loop ended"), 1u);
    EXPECT_EQ(logged("client disconnected"), 1u);
    EXPECT_EQ(logged("read loop ended"), 1u);
    EXPECT_EQ(logged("send error"), 0u);
}

// A peer that goes away while a backlog is written fails the write: the
// writer reports it, the reader ends as well, and the owner's incoming queue
// closes, so the session is let go.
TEST_F(SessionTest, AFailedWriteEndsTheReaderToo) {
    WebSocket peer = start();
    ASSERT_TRUE(session_.outgoing.send("first").ok());
    auto first = peer_reads(peer);
    ASSERT_EQ(first, "first");
    peer.abort();
    // Enough that a write fails after the peer has gone, whatever the socket buffers hold.
    for (int i = 0; i < 400 && session_.outgoing.send(std::string(256 * 1024, 'x')).ok(); ++i) {
    }
    EXPECT_EQ(next_incoming(), std::nullopt) << "the reader has ended";
    EXPECT_TRUE(eventually([&] { return logged("write loop ended") == 1; }));
    EXPECT_EQ(logged("send error"), 1u);
    EXPECT_EQ(logged("read loop ended"), 1u);
    EXPECT_FALSE(session_.outgoing.send("later").ok()) << "the writer let go of its queue";
    session_.stop();
    session_ = {};
    EXPECT_TRUE(eventually([&] { return weak_.expired(); }));
}

// A stop while the reader waits for a silent peer, with a backlog queued,
// frees the session, its socket and the backlog (the sanitizer build checks
// that nothing leaks).
TEST_F(SessionTest, AStopDuringAPendingReadFreesEverything) {
    WebSocket peer = start();
    std::this_thread::sleep_for(20ms);  // the reader is in its read
    session_.stop();
    for (int i = 0; i < 100; ++i) (void)session_.outgoing.send(std::string(64 * 1024, 'y'));
    session_ = {};
    EXPECT_TRUE(eventually([&] { return weak_.expired(); })) << "the session outlived its stop";
    EXPECT_EQ(logged("read loop ended"), 0u);
    EXPECT_EQ(logged("write loop ended"), 0u);
    // The peer sees the connection go.
    EXPECT_EQ(peer_reads(peer), std::nullopt);
}

// A server that shuts down stops no session: the runtime destroys the tasks,
// parked in their read and their wait for the queue, and with them the
// session and its socket (the sanitizer build checks that nothing leaks).
TEST_F(SessionTest, AShutdownOfTheRuntimeFreesARunningSession) {
    WebSocket peer = start();
    ASSERT_TRUE(session_.outgoing.send("hello").ok());
    auto hello = peer_reads(peer);
    ASSERT_EQ(hello, "hello");
    session_.session.reset();  // the owner's queue ends stay, as a connection's do at shutdown
    runtime_->shutdown();
    peer = WebSocket();
    acceptor_.reset();
    runtime_.reset();
    EXPECT_TRUE(weak_.expired()) << "the session outlived the runtime";
    session_ = {};
}

}  // namespace
