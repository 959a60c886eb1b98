// The link to one simulator against an in-process stand-in: what a simulator
// that leaves gives back at once (its socket, the memory of a large message),
// and how the link then answers later commands.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "runtime/runtime.hpp"
#include "simulation/test_support.hpp"
#include "simulator/connection.hpp"
#include "support/eventually.hpp"
#include "support/websocket_pair.hpp"
#include "tavrin/src/codec.hpp"
#include "websocket/websocket.hpp"

namespace quarrow::simulator {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using quarrow::testing::eventually;
using simulation::testing::LogCapture;
using websocket::WebSocket;

constexpr tavrin::SimulationId kId = 0x42;

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n - 1;  // the iterator's own descriptor
}

std::string encoded(const tavrin::MessageFromSimulator& message) {
    const auto bytes = tavrin::encode(message);
    return std::string(bytes.begin(), bytes.end());
}

class SimulatorConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = runtime::Runtime::build(4).value();
        acceptor_.emplace(runtime_->executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        baseline_ = open_descriptors();
    }
    void TearDown() override {
        if (parts_.link) parts_.close();
        acceptor_.reset();
        runtime_->shutdown();
    }

    // The stand-in simulator's end of a new connection; the link's end goes
    // into `parts_` with its reader and writer running.
    WebSocket connect() {
        auto [simulator, link] = testing::connected_websocket_pair(*runtime_, *acceptor_);
        parts_ = runtime_->block_on([](WebSocket ws) -> runtime::Task<ConnectionParts> {
            co_return SimulationConnection::open(std::move(ws), kId);
        }(std::move(link)));
        return std::move(simulator);
    }

    void send(WebSocket& simulator, std::string bytes) {
        auto sent = runtime_->block_on([](WebSocket ws, std::string b) -> runtime::Task<Result<void>> {
            auto writing = ws.write_binary(std::move(b));
            co_return co_await std::move(writing);
        }(simulator, std::move(bytes)));
        ASSERT_TRUE(sent.ok()) << sent.error().message();
    }

    // The next message the reader passed on; nothing once it has ended.
    std::optional<tavrin::MessageFromSimulator> next_incoming() {
        return runtime_->block_on([this]() -> runtime::Task<std::optional<tavrin::MessageFromSimulator>> {
            auto receiving = parts_.incoming.receive();
            co_return co_await std::move(receiving);
        }());
    }

    bool logged(std::string_view message) const {
        for (const auto& e : logs_.events())
            if (e.message == message) return true;
        return false;
    }

    LogCapture logs_;
    std::unique_ptr<runtime::Runtime> runtime_;
    std::optional<tcp::acceptor> acceptor_;
    std::size_t baseline_ = 0;
    ConnectionParts parts_;
};

// However the simulator leaves, its socket is closed as soon as the reader
// ends, without waiting for a command to be sent; the first later command
// still ends the writer and the ones after it find the queue closed.
TEST_F(SimulatorConnectionTest, ASimulatorThatLeavesGivesItsSocketBackAtOnce) {
    struct Case {
        const char* how;
        std::function<void(runtime::Runtime&, WebSocket&)> leave;
    };
    const std::vector<Case> cases = {
        {"drops the connection", [](runtime::Runtime&, WebSocket& ws) { ws.abort(); }},
        {"closes with a close frame",
         [](runtime::Runtime& rt, WebSocket& ws) {
             auto closed = rt.block_on([](WebSocket s) -> runtime::Task<Result<void>> {
                 auto closing = s.close(1000, "bye");
                 co_return co_await std::move(closing);
             }(ws));
             EXPECT_TRUE(closed.ok()) << closed.error().message();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        logs_.clear();
        {
            WebSocket simulator = connect();
            EXPECT_EQ(open_descriptors(), baseline_ + 2) << "both ends of the connection are open";
            send(simulator, encoded(tavrin::from_simulator::SimulationStarted{}));
            ASSERT_EQ(next_incoming(),
                      tavrin::MessageFromSimulator(tavrin::from_simulator::SimulationStarted{}));
            c.leave(*runtime_, simulator);
        }
        EXPECT_EQ(next_incoming(), std::nullopt) << "the reader has ended";
        EXPECT_TRUE(eventually([&] { return open_descriptors() == baseline_; }))
            << open_descriptors() - baseline_ << " descriptor(s) still open";

        EXPECT_FALSE(logged("simulator WebSocket write loop ended"));
        ASSERT_TRUE(parts_.outgoing.send(tavrin::to_simulator::Pause{}).ok());
        EXPECT_TRUE(eventually([&] { return logged("simulator WebSocket write loop ended"); }));
        EXPECT_TRUE(logged("Sender for outgoing simulation messages has been disconnected"));
        auto later = parts_.outgoing.send(tavrin::to_simulator::Pause{});
        ASSERT_FALSE(later.ok());
        EXPECT_EQ(later.error().message(), "channel closed");
        parts_ = {};
    }
}

// A read buffer grown by one large message is given back once the message
// has been read: three departed simulators that each sent 100 MiB would
// otherwise hold 300 MiB until a command reached each.
TEST_F(SimulatorConnectionTest, ALargeMessageDoesNotKeepItsReadBuffer) {
    WebSocket simulator = connect();
    send(simulator, std::string(16 * 1024 * 1024, '\xff'));  // no message of the protocol: logged and skipped
    send(simulator, encoded(tavrin::from_simulator::SimulationPaused{}));
    ASSERT_EQ(next_incoming(), tavrin::MessageFromSimulator(tavrin::from_simulator::SimulationPaused{}));
    EXPECT_TRUE(logged("Message from server could not be parsed"));
    simulator.abort();
    ASSERT_EQ(next_incoming(), std::nullopt);
    // The reader has ended, so nothing reads into the buffer now.
    EXPECT_LE(parts_.link->ws.read_buffer_capacity(), websocket::kKeptReadBufferBytes);
}

// Handled batches go back to the reader, which decodes later batches into
// their storage: what a later batch decodes to owes nothing to the batch
// whose storage it took, whether it is smaller, larger or of another kind.
TEST_F(SimulatorConnectionTest, ABatchDecodedIntoAHandledBatchsStorageIsExactlyWhatWasSent) {
    namespace fs = tavrin::from_simulator;
    auto batch = [](std::uint64_t start, std::uint32_t signals, std::uint32_t events, std::size_t reports) {
        fs::EventsUpdate u;
        std::vector<fs::Event> changes;
        for (std::uint32_t e = 0; e < events; ++e) changes.push_back({{start + e * 10, e % 2}, start + e});
        for (std::uint32_t s = 1; s <= signals; ++s) u.add_signal({s, s % 3}, changes);
        for (std::size_t r = 0; r < reports; ++r)
            u.reports.push_back(
                {{start, 0}, "report " + std::to_string(r), fs::Severity::Warning, "tb.vhd", 3, 4});
        u.time_range = {{start, 0}, {start + events * 10, 0}};
        return tavrin::MessageFromSimulator(std::move(u));
    };
    WebSocket simulator = connect();
    const std::vector<tavrin::MessageFromSimulator> sent = {
        batch(0, 5, 300, 2),     batch(3000, 1, 2, 0),
        batch(3020, 0, 0, 0),    tavrin::MessageFromSimulator(fs::SimulationPaused{}),
        batch(3030, 7, 4000, 1), batch(50000, 2, 1, 3),
    };
    for (const auto& message : sent) {
        send(simulator, encoded(message));
        auto got = next_incoming();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, message) << tavrin::debug_text(message).substr(0, 200);
        // As the message handler does once a batch is stored.
        if (auto* handled = std::get_if<fs::EventsUpdate>(&*got)) parts_.spares->give(std::move(*handled));
    }
}

}  // namespace
}  // namespace quarrow::simulator
