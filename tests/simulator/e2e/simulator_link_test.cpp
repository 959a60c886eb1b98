// Discovery, connection and the running link against the stand-in simulator,
// driven in-process: a runtime, the shared records, and discovery on a fresh
// announcement directory per test.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "runtime/runtime.hpp"
#include "shared/control_clients.hpp"
#include "shared/simulations.hpp"
#include "simulation/controller.hpp"
#include "simulation/test_support.hpp"
#include "simulator/discovery.hpp"
#include "support/child_process.hpp"
#include "support/in_process_link.hpp"
#include "tb_manager/tb_manager.hpp"

namespace quarrow::simulator {
namespace {

using namespace std::chrono_literals;
using control::protocol::ControlMessageFromQuarrow;
using simulation::testing::CapturedEvent;
using simulation::testing::LogCapture;
using testing::ChildProcess;

std::string peer_binary() { return std::string(QUARROW_BINARY_DIR) + "/tools/simulator_peer/simulator_peer"; }

// Formats the id as 0x-prefixed lowercase hex, e.g. 0x101 -> "0x101", the form the peer's --id
// takes.
std::string hex_id(tavrin::SimulationId id) { return fmt::format("0x{:x}", id); }

// A loopback port with no listener.
std::uint16_t unused_port() {
    // The acceptor closes on return, leaving a free port that refuses connections.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// Mixes in InProcessLink, whose discovery, registered, broadcasts, broadcast_seen, controller and
// start_discovery_in the tests use.
struct SimulatorLinkTest : ::testing::Test, testing::InProcessLink {
    // Stops discovery before clearing peers, so it makes no new attempts while they are killed;
    // each ChildProcess destructor SIGKILLs and reaps a peer still running.
    ~SimulatorLinkTest() override {
        if (discovery) discovery->stop();
        peers.clear();
    }

    std::filesystem::path directory() const { return tmp.path() / "tavrin"; }

    // The timeout is passed unchanged to start_discovery_in; one test shortens it to 500ms.
    void start_discovery(std::chrono::milliseconds timeout = 5s) { start_discovery_in(directory(), timeout); }

    // Starts a peer that announces itself in the test's directory and waits
    // until its marker file exists.
    ChildProcess& start_peer(tavrin::SimulationId id, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--announce-dir", directory().string(), "--id", hex_id(id),
                                         "--print-port"};
        args.insert(args.end(), extra.begin(), extra.end());
        // unique_ptr keeps each ChildProcess at a fixed address, so the references handed out
        // survive the vector growing.
        peers.push_back(std::make_unique<ChildProcess>(peer_binary(), args));
        ChildProcess& peer = *peers.back();
        // EXPECT rather than ASSERT because the function returns a value; on timeout the peer is
        // still returned and the test goes on.
        EXPECT_TRUE(wait_for([&] { return peer.out().find("announce ") != std::string::npos; }, 5s))
            << peer.err();
        return peer;
    }

    ChildProcess& start_script_peer(tavrin::SimulationId id, const std::string& script) {
        // One script file per id in tmp, e.g. 0x301 -> script-301.txt.
        auto path = tmp.path() / fmt::format("script-{:x}.txt", id);
        // The temporary stream is flushed and closed at the end of the statement, before the peer
        // reads the file.
        std::ofstream(path) << script;
        return start_peer(id, {"--script", path.string()});
    }

    // Polls `done` while keeping every peer's output flowing.
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // Pumping keeps the peers' output flowing into out()/err(), which the conditions read.
            for (auto& p : peers) p->pump(1ms);
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Matches the captured message exactly, not as a substring.
    std::vector<CapturedEvent> logged(std::string_view message) {
        std::vector<CapturedEvent> out;
        for (auto& e : logs.events())
            if (e.message == message) out.push_back(e);
        return out;
    }
    bool log_seen(std::string_view message) { return !logged(message).empty(); }

    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        // Steps one character past each match, so overlapping matches count: count("aaa", "aa") is
        // 2.
        for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
        return n;
    }

    LogCapture logs;
    testing::TempDir tmp;
    std::vector<std::unique_ptr<ChildProcess>> peers;
};

TEST_F(SimulatorLinkTest, SimulatorsAreFoundAtStartUpAndWhileRunning) {
    start_peer(0x101);
    start_discovery();
    ASSERT_TRUE(discovery->watching());
    // 0x101 is 257 in the broadcast below and 0x102 is 258.
    ASSERT_TRUE(wait_for([&] { return registered(0x101); }, 10s)) << peers[0]->err();
    EXPECT_TRUE(wait_for(
        [&] { return broadcast_seen(R"({"kind":"gotDesignHierarchy","simulationId":257,"name":"tb")"); },
        5s));

    start_peer(0x102);
    ASSERT_TRUE(wait_for([&] { return registered(0x102); }, 10s)) << peers[1]->err();
    EXPECT_TRUE(
        wait_for([&] { return broadcast_seen(R"({"kind":"gotDesignHierarchy","simulationId":258)"); }, 5s));

    // The controller carries the announcement's id and its lock's name.
    auto c = controller(0x102);
    // The name shows the id as 14 zero-padded hex digits: 0x102 -> "00000000000102".
    EXPECT_EQ(c->name(), "Controller(00000000000102)");
    EXPECT_EQ(c->lock("test")->simulation_id(), 0x102u);
    // One hierarchy per registered peer.
    auto hierarchies = shared::get_design_hierarchies(*tb.simulations->lock("test"));
    EXPECT_EQ(hierarchies.size(), 2u);
    // The marker path for port 0 and id 0 serves only to name the announcement directory, which
    // must exist.
    EXPECT_TRUE(std::filesystem::exists(tavrin::marker_file_path(directory(), 0, 0).parent_path()));
}

TEST_F(SimulatorLinkTest, MarkersOfUnreachableSimulatorsAreDeleted) {
    std::filesystem::create_directories(directory());
    // Its port refuses connections, so this marker exercises a failed connect found at start-up.
    const auto stale_at_start = tavrin::marker_file_path(directory(), unused_port(), 0x201);
    std::ofstream(stale_at_start).put('\n');

    // A listener that accepts the connection but never answers the handshake.
    boost::asio::io_context io;
    // The kernel completes the TCP handshake into the listen backlog, but nothing ever answers the
    // WebSocket handshake, so the connect can only time out.
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto hanging = tavrin::marker_file_path(directory(), silent.local_endpoint().port(), 0x202);

    // The short timeout makes the hanging connect expire well inside the 5s wait below.
    start_discovery(500ms);
    EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(stale_at_start); }, 5s));
    EXPECT_TRUE(wait_for([&] { return log_seen("simulator WebSocket connect failed"); }, 2s));

    // Written after discovery started, so this marker is found while running.
    std::ofstream(hanging).put('\n');
    EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(hanging); }, 5s));
    EXPECT_TRUE(log_seen("simulator WebSocket connect timed out"));
    auto failed = logged("simulator WebSocket connect failed");
    ASSERT_FALSE(failed.empty());
    // The first failure is the refused port of 0x201.
    EXPECT_EQ(failed[0].field("simulation_id"), "00000000000201");
    EXPECT_FALSE(registered(0x201));
    EXPECT_FALSE(registered(0x202));
}

TEST_F(SimulatorLinkTest, AWrongFirstMessageInstallsNothingAndClosesTheConnection) {
    // The peer sends a start before any hierarchy, then passes its script only if our side closes
    // within 5000.
    auto& peer = start_script_peer(0x301,
                                   "send started\n"
                                   "expect-close within 5000\n");
    start_discovery();
    ASSERT_TRUE(wait_for([&] { return log_seen("failed to create simulation controller"); }, 10s));
    auto failure = logged("failed to create simulation controller")[0];
    EXPECT_EQ(failure.field("error"),
              "Expected design hierarchy as first message from the simulator but got: SimulationStarted");
    EXPECT_EQ(failure.field("simulation_id"), "00000000000301");
    EXPECT_FALSE(registered(0x301));
    // Our side closes the socket, so the simulator's script sees the close.
    EXPECT_EQ(peer.wait(10s), 0) << peer.out() << peer.err();
    EXPECT_NE(peer.out().find("script passed"), std::string::npos) << peer.out();
}

TEST_F(SimulatorLinkTest, ASilentSimulatorHoldsUpNeitherOthersNorItsOwnDuplicates) {
    start_discovery();
    // Connects, then never says anything.
    auto& silent = start_script_peer(0x401, "expect-none 60000\n");
    ASSERT_TRUE(wait_for([&] { return silent.out().find("connected ") != std::string::npos; }, 10s));
    // Its marker reported again: the attempt under way keeps the id.
    std::ofstream(tavrin::marker_file_path(directory(), std::stoi(silent.out().substr(5)), 0x401)).put('\n');

    // Must register despite 0x401 still waiting, showing the silent connection does not block
    // discovery.
    start_peer(0x402);
    EXPECT_TRUE(wait_for([&] { return registered(0x402); }, 10s))
        << "discovery stalled behind a silent simulator";
    EXPECT_FALSE(registered(0x401));
    // The repeated 0x401 marker is refused because an attempt for that id is under way.
    EXPECT_TRUE(wait_for([&] { return log_seen("simulation connection already in progress"); }, 5s));
    // The peer accepted exactly one connection.
    EXPECT_EQ(count(silent.out(), "connected "), 1u);
}

TEST_F(SimulatorLinkTest, AMarkerReportedManyTimesConnectsOnce) {
    auto& peer = start_peer(0x501);
    start_discovery();
    // The marker path is the text after "announce " (9 characters) up to the end of that line.
    const auto marker = std::filesystem::path(peer.out().substr(
        peer.out().find("announce ") + 9,
        peer.out().find('\n', peer.out().find("announce ")) - peer.out().find("announce ") - 9));
    // Each append changes the file, so discovery sees the marker reported again.
    for (int i = 0; i < 5; ++i) std::ofstream(marker, std::ios::app).put('x');
    ASSERT_TRUE(wait_for([&] { return registered(0x501); }, 10s));
    std::this_thread::sleep_for(300ms);
    // These reports come after registration, so they hit the already-connected check rather than
    // the pending one.
    for (int i = 0; i < 3; ++i) std::ofstream(marker, std::ios::app).put('x');
    EXPECT_TRUE(wait_for([&] { return log_seen("simulation already connected"); }, 5s));
    EXPECT_TRUE(std::filesystem::exists(marker));
    // A condition that never holds turns this into a 200ms pump of the peers' output; the false
    // result is ignored.
    wait_for([] { return false; }, 200ms);
    EXPECT_EQ(count(peer.out(), "connected "), 1u) << peer.out();
    std::size_t announcements = 0;
    for (const auto& b : broadcasts())
        if (b.rfind(R"({"kind":"gotDesignHierarchy")", 0) == 0) ++announcements;
    EXPECT_EQ(announcements, 1u);
}

TEST_F(SimulatorLinkTest, GarbageFramesAfterTheHierarchyLeaveTheLinkUp) {
    // After the hierarchy come two binary frames, a text frame, a valid report, a second hierarchy
    // and a start; the peer then stays silent so the link remains open.
    start_script_peer(0x601,
                      "send hierarchy\n"
                      "send-hex 06\n"
                      "send-text hello \"there\"\n"
                      "send-hex 05 00\n"
                      "send report 5 Warning still here\n"
                      "send hierarchy\n"
                      "send started\n"
                      "expect-none 30000\n");
    start_discovery();
    ASSERT_TRUE(wait_for([&] { return registered(0x601); }, 10s));
    ASSERT_TRUE(
        wait_for([&] { return broadcast_seen(R"({"kind":"simulationStarted","simulationId":1537})"); }, 10s));
    auto c = controller(0x601);
    EXPECT_EQ(c->lock("test")->get_simulation_status().first, simulation::SimulationStatus::Running);
    auto reports = c->lock("test")->get_reports();
    // Only the well-formed report was recorded.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "still here");

    // The two binary frames.
    EXPECT_EQ(logged("Message from server could not be parsed").size(), 2u);
    auto wrong = logged("Got message from server in wrong format");
    ASSERT_EQ(wrong.size(), 1u);
    // The text frame is logged in its escaped form.
    EXPECT_EQ(wrong[0].field("message"), R"(Text("hello \"there\""))");
    EXPECT_EQ(wrong[0].target, "quarrow::simulator::connections");
    EXPECT_EQ(logged("received another design hierarchy after the initial one").size(), 1u);
}

TEST_F(SimulatorLinkTest, ASimulatorThatLeavesBeforeItsHierarchyIsNotInstalled) {
    auto& peer = start_script_peer(0x901, "close\n");
    start_discovery();
    ASSERT_TRUE(wait_for([&] { return log_seen("failed to create simulation controller"); }, 10s))
        << peer.out();
    EXPECT_EQ(logged("failed to create simulation controller")[0].field("error"),
              "Simulator disconnected before sending the design hierarchy.");
    EXPECT_FALSE(registered(0x901));
    // A later announcement under the same id may try again.
    EXPECT_TRUE(wait_for([&] { return !discovery->context()->pending->contains(0x901); }, 5s));
}

TEST_F(SimulatorLinkTest, TrackingIsSentByteForByteAndEventsStayReadableAfterTheSimulatorLeaves) {
    // The peer checks that tracking arrives as exactly these bytes, then sends events up to time
    // 30 and a report, and closes.
    auto& peer = start_script_peer(0x701,
                                   "send hierarchy\n"
                                   "expect 03 02 01 00 03 00 within 10000\n"
                                   "send events 0 30 1:0@10=1 1:0@20=0 3:0@20=7\n"
                                   "send report 25 Error gone soon\n"
                                   "close\n");
    start_discovery();
    ASSERT_TRUE(wait_for([&] { return registered(0x701); }, 10s));
    auto c = controller(0x701);
    auto [updates_tx, updates] = runtime::unbounded_queue<simulation::SimulationUpdate>();
    {
        auto locked = c->lock("test");
        // The sender is moved into the controller; the test keeps the receiving end.
        locked->add_waveform_client(std::move(updates_tx));
        const std::vector<tavrin::SignalElementId> elements{{1, 0}, {3, 0}};
        // Tracks elements 1:0 and 3:0 under id 42.
        ASSERT_TRUE(locked->track_signals(elements, {}, 42).ok());
        // A second subscriber asks for nothing more.
        ASSERT_TRUE(locked->track_signals(elements, {}, 43).ok());
    }
    ASSERT_TRUE(wait_for([&] { return log_seen("simulator WebSocket read loop ended"); }, 10s)) << peer.out();
    // Exit code 0 means the peer's expect matched the tracking bytes.
    EXPECT_EQ(peer.wait(5s), 0) << peer.out() << peer.err();
    EXPECT_NE(peer.out().find("script passed"), std::string::npos) << peer.out();

    // The simulation stays registered with its events and reports.
    ASSERT_TRUE(registered(0x701));
    // Non-blocking: the update must already be queued.
    auto update = updates.try_receive();
    ASSERT_TRUE(update);
    // Time 30 is the end of the window in "send events 0 30".
    EXPECT_EQ(update->simulation_time, (tavrin::LogicalTime{30, 0}));
    EXPECT_EQ(update->signals.size(), 2u);
    {
        auto state = c->lock("test")->state();
        auto s = state->lock("test");
        // At time 25 signal 3:0 holds the 7 set by event 3:0@20=7.
        auto value = s->get_status_bar_value(simulation::FrontendSignalId{3, 0}, {25, 0}, 0);
        ASSERT_TRUE(value.ok());
        EXPECT_EQ(*value, "7");
        EXPECT_EQ(s->reports().size(), 1u);
    }
    EXPECT_TRUE(log_seen("WebSocket stream for incoming simulation messages has been disconnected"));
    auto wrong = logged("Got message from server in wrong format");
    ASSERT_EQ(wrong.size(), 1u);
    // The peer's close frame is the one message in the wrong format.
    EXPECT_EQ(wrong[0].field("message"), "Close(None)");

    // The first command after the simulator left ends the writer; later ones find the queue closed.
    EXPECT_TRUE(c->lock("test")->send_to_simulator(tavrin::to_simulator::Pause{}).ok());
    EXPECT_TRUE(wait_for([&] { return log_seen("simulator WebSocket write loop ended"); }, 5s));
    EXPECT_TRUE(log_seen("Sender for outgoing simulation messages has been disconnected"));
    auto later = c->lock("test")->send_to_simulator(tavrin::to_simulator::Pause{});
    ASSERT_FALSE(later.ok());
    // With the writer gone, the queue reports itself closed.
    EXPECT_EQ(later.error().message(), "channel closed");
}

TEST_F(SimulatorLinkTest, AHierarchyIdDifferentFromTheMarkerIsOnlyAWarning) {
    // The hierarchy says 0x999 while the marker says 0x801.
    start_peer(0x801, {"--hierarchy-id", "0x999"});
    start_discovery();
    ASSERT_TRUE(wait_for([&] { return registered(0x801); }, 10s));
    auto mismatch = logged("design hierarchy simulation_id mismatch");
    ASSERT_EQ(mismatch.size(), 1u);
    EXPECT_EQ(mismatch[0].field("connection_id"), "00000000000801");
    EXPECT_EQ(mismatch[0].field("hierarchy_id"), "00000000000999");
    // The broadcast carries the marker's id, 0x801 = 2049.
    EXPECT_TRUE(
        wait_for([&] { return broadcast_seen(R"({"kind":"gotDesignHierarchy","simulationId":2049,)"); }, 5s));
    auto hierarchies = shared::get_design_hierarchies(*tb.simulations->lock("test"));
    ASSERT_EQ(hierarchies.size(), 1u);
    // The stored hierarchy keeps the id it was sent with.
    EXPECT_EQ(hierarchies[0].simulation_id, 0x999u);
}

}  // namespace
}  // namespace quarrow::simulator
