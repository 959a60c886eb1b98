// The real server with stand-in simulators: discovery at start-up and while
// running, stale marker removal, and the control clients learning of every
// connected simulation.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "support/child_process.hpp"
#include "tavrin/src/announcement.hpp"
#include "websocket/websocket.hpp"

namespace {

using namespace std::chrono_literals;
using quarrow::testing::ChildProcess;
using quarrow::testing::port_open;
using quarrow::testing::TempDir;
using quarrow::testing::wait_port_closed;

std::string peer_binary() { return quarrow::testing::simulator_peer_binary(); }

// Binding to port 0 lets the OS pick a free loopback port; the acceptor closes on return, so
// nothing listens there and a connect to it is refused.
std::uint16_t unused_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// Checks `done` before the deadline, so a condition that already holds succeeds even at zero
// timeout; each round pumps every child for 1ms so their pipes never fill and out()/err() stay
// current.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout,
              std::vector<ChildProcess*> pumped) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        for (auto* p : pumped) p->pump(1ms);
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Reads control messages until every expected text has been seen.
std::vector<std::string> read_control_messages(const std::vector<std::string>& expected,
                                               std::chrono::milliseconds timeout) {
    // Runs the reader on a private io_context on its own thread for at most `timeout`, so a server
    // that never answers cannot hang the test.
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(
        io,
        [expected]() -> boost::asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> got;
            // Connects to the server's fixed control port 15108; a failed connect yields an empty
            // list.
            auto connecting = quarrow::websocket::WebSocket::connect("127.0.0.1", 15108, "/", 5s);
            auto ws = co_await std::move(connecting);
            if (!ws.ok()) co_return got;
            // Each expected text must occur as a substring of some received message; with no
            // expected texts this is true at once and nothing is read.
            auto all_seen = [&] {
                for (const auto& e : expected) {
                    bool seen = false;
                    for (const auto& g : got) seen = seen || g.find(e) != std::string::npos;
                    if (!seen) return false;
                }
                return true;
            };
            while (!all_seen()) {
                auto reading = ws->read();
                auto r = co_await std::move(reading);
                // A failed read or a frame without a message ends the loop, returning what was
                // gathered so far.
                if (!r.ok() || !r->message) break;
                got.push_back(r->message->data);
            }
            ws->abort();
            co_return got;
        },
        boost::asio::use_future);
    std::thread runner([&] { io.run_for(timeout); });
    runner.join();
    // A coroutine still waiting when run_for expires leaves the future unready, and the caller
    // gets an empty list rather than a block.
    if (done.wait_for(0s) != std::future_status::ready) return {};
    return done.get();
}

TEST(ServerDiscovery, TheServerConnectsAnnouncedSimulatorsAndTellsControlClients) {
    ASSERT_TRUE(std::filesystem::exists(peer_binary())) << "build the simulator_peer target first";
    // Waits up to 10s for a server left by an earlier test to free port 15108.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (port_open(15108) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(port_open(15108)) << "a server from another test is still running";

    TempDir tmp;
    const auto directory = tmp.path() / "tavrin";
    // The server gets TMPDIR=tmp below, and the test expects it to look for markers in this
    // subdirectory.
    std::filesystem::create_directories(directory);
    // A marker for a port nobody listens on, so connecting fails and the server should delete it.
    const auto stale = tavrin::marker_file_path(directory, unused_port(), 0x51);
    std::ofstream(stale).put('\n');
    // Announces 0x52 (82 in the control messages) before the server starts, to exercise discovery
    // at start-up.
    ChildProcess early(peer_binary(), {"--announce-dir", directory.string(), "--id", "0x52", "--print-port"});
    // The port line shows the peer is up and has announced before the server is launched.
    ASSERT_TRUE(early.wait_for_stdout_line(5s)) << early.err();

    // The debug level for the simulator target makes the connect failure appear in stderr; the
    // OTLP variable is removed from the inherited environment.
    ChildProcess server(quarrow::testing::quarrow_binary(), {},
                        {{"TMPDIR", tmp.path().string()},
                         {"NUBRA_QUARROW_IDLE_TIME", "30"},
                         {"NUBRA_QUARROW_LOG_LEVEL", "warn,quarrow::simulator=debug"},
                         {"NUBRA_QUARROW_LOG_OTLP", std::nullopt},
                         {"NO_COLOR", "1"}});
    ASSERT_TRUE(server.wait_for_stdout_line(20s)) << server.err();
    EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(stale); }, 10s, {&server, &early}))
        << server.err();

    // Announces 0x53 (83) while the server runs, to exercise discovery of new markers.
    ChildProcess late(peer_binary(), {"--announce-dir", directory.string(), "--id", "0x53", "--print-port"});
    ASSERT_TRUE(wait_for([&] { return late.out().find("connected ") != std::string::npos; }, 10s,
                         {&server, &early, &late}))
        << server.err();
    EXPECT_NE(early.out().find("connected "), std::string::npos);

    // Simulations installed before the client connects come as its greeting,
    // later ones as broadcasts: either way the client hears of both.
    auto messages = read_control_messages({R"("kind":"gotDesignHierarchy","simulationId":82,)",
                                           R"("kind":"gotDesignHierarchy","simulationId":83,)"},
                                          15s);
    std::string all;
    for (const auto& m : messages) all += m + "\n";
    EXPECT_NE(all.find(R"("simulationId":82,)"), std::string::npos) << all << server.err();
    EXPECT_NE(all.find(R"("simulationId":83,)"), std::string::npos) << all << server.err();

    // Takes in stderr that is still buffered before searching it.
    server.pump(50ms);
    EXPECT_NE(server.err().find("simulator WebSocket connect failed"), std::string::npos) << server.err();
    // The stale marker must only fail to connect, never reach controller creation.
    EXPECT_EQ(server.err().find("failed to create simulation controller"), std::string::npos) << server.err();
    // SIGTERM, then up to 10s for exit; the destructor kills and reaps it if it has not ended.
    server.terminate();
    server.wait(10s);
}

}  // namespace
