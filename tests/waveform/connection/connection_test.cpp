// A waveform connection without sockets: set-up against a controller, what it
// leaves registered on every path, relaying simulation updates, and dropping
// a client whose messages pile up.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "simulation/controller.hpp"
#include "simulation/test_support.hpp"
#include "support/runtime_fixture.hpp"
#include "waveform/connection.hpp"

namespace quarrow::waveform::connection {
namespace {

using namespace std::chrono_literals;
using simulation::SimulationController;
using simulation::testing::LogCapture;

// Only this simulation id is inserted into the shared simulations, so attaching with any other id
// fails the lookup.
constexpr tavrin::SimulationId kId = 0x1234;
// The connection's client id. The logs show it in hex without a prefix.
constexpr ConnectionId kClient = 0xd431;

// Builds one simulation with a single one-bit signal named clk and a controller over it, and
// registers that controller in a fresh Simulations table. The simulator's receiving end is kept in
// simulator so it outlives the constructor.
struct Harness {
    Harness() {
        auto hierarchy =
            simulation::testing::hierarchy_with({tavrin::Signal{"clk", 1, simulation::testing::bit_type()}});
        auto descriptors = simulation::SignalDescriptors::from_design_hierarchy(hierarchy);
        auto state = simulation::SimulationState::create_shared(kId, descriptors);
        auto [sim_tx, sim_rx] = runtime::unbounded_queue<tavrin::MessageToSimulator>();
        simulator = std::move(sim_rx);
        SimulationController::Parts parts;
        parts.simulation_id = kId;
        parts.state = state;
        parts.descriptors = descriptors;
        parts.control_clients = std::make_shared<shared::ControlClients>();
        parts.simulator = std::move(sim_tx);
        parts.trim_wakeup = std::make_shared<simulation::TrimWakeup>();
        controller =
            std::make_shared<simulation::ControllerMutex>(std::in_place, "Controller", std::move(parts));
        shared::insert(*simulations->lock("test"), controller);
    }

    // The number of waveform clients the controller holds. The tests use it to check that success
    // leaves 1 and that every failed or finished path leaves 0.
    std::size_t registered() { return controller->lock("test")->waveform_client_count(); }

    // Each call makes fresh outgoing and incoming queues and replaces the harness's ends of them,
    // so a test attaches only once. The connection gets the other ends.
    Result<WaveformConnection> attach(tavrin::SimulationId id = kId) {
        auto [tx, rx] = runtime::unbounded_queue<WaveformMessageFromQuarrow>(&outgoing_weight);
        outgoing = std::move(rx);
        auto [in_tx, in_rx] = runtime::unbounded_queue<WaveformMessageToQuarrow>();
        incoming = std::move(in_tx);
        return WaveformConnection::create(id, kClient, *simulations, markers, std::move(tx),
                                          std::move(in_rx));
    }

    // The JSON of every message queued for the client so far.
    std::vector<std::string> sent() {
        // Drains the outgoing queue, so each call returns only the messages queued since the
        // previous call. Binary tile messages have no JSON and appear as <tiles>.
        std::vector<std::string> out;
        while (auto m = outgoing.try_receive()) out.push_back(m->is_binary() ? "<tiles>" : m->to_json());
        return out;
    }

    LogCapture logs;
    std::shared_ptr<shared::Simulations> simulations = std::make_shared<shared::Simulations>();
    std::shared_ptr<ClientMarkers> markers = std::make_shared<ClientMarkers>(shared::ClientMarkersData{});
    simulation::SharedSimulationController controller;
    runtime::Receiver<tavrin::MessageToSimulator> simulator;
    runtime::Receiver<WaveformMessageFromQuarrow> outgoing;
    runtime::Sender<WaveformMessageToQuarrow> incoming;
};

class Connection : public quarrow::testing::RuntimeFixture {
protected:
    // The harness is built after the runtime fixture is up and is destroyed before the fixture is
    // torn down, in reverse order.
    void SetUp() override {
        RuntimeFixture::SetUp();
        h_ = std::make_unique<Harness>();
    }
    void TearDown() override {
        h_.reset();
        RuntimeFixture::TearDown();
    }
    // Runs the connection's loop to its end on the runtime.
    void run_to_end(WaveformConnection c) {
        // The connection is moved into the coroutine. The future becomes ready when run returns,
        // and the 10 s bound turns a hang into a failure.
        auto done =
            boost::asio::co_spawn(ex(), WaveformConnection::run(std::move(c)), boost::asio::use_future);
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    }
    std::unique_ptr<Harness> h_;
};

// Attaching registers the client at once and queues the status first. A simulation that has not
// run reports status 0 and time "0".
TEST_F(Connection, TheStatusIsTheFirstMessageAndTheClientIsRegistered) {
    auto c = h_->attach();
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(h_->registered(), 1u);
    auto sent = h_->sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), R"({"kind":"simulationStatus","simulationStatus":0,"simulationTime":"0"})");
}

TEST_F(Connection, AFailedSetUpLeavesNothingRegistered) {
    auto unknown = h_->attach(0x99);
    ASSERT_FALSE(unknown.ok());
    // The id appears in the error text as 14 zero-padded hex digits.
    EXPECT_EQ(unknown.error().message(), "Simulation 00000000000099 not found");
    EXPECT_EQ(h_->registered(), 0u);

    // The write loop has already ended: the status cannot be sent. The update
    // queue was registered first (so no update is missed) and is taken back.
    auto [tx, rx] = runtime::unbounded_queue<WaveformMessageFromQuarrow>();
    // Dropping the receiver closes the outgoing queue before create runs, and that closed queue is
    // what makes sending the status fail.
    rx.reset();
    auto [in_tx, in_rx] = runtime::unbounded_queue<WaveformMessageToQuarrow>();
    auto closed = WaveformConnection::create(kId, kClient, *h_->simulations, h_->markers, std::move(tx),
                                             std::move(in_rx));
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message(), "channel closed");
    EXPECT_EQ(h_->registered(), 0u);
}

// Each of the three requests leaves a registration behind: focus, a marker named m at time 1000,
// and a subscription to signal 1, element 0.
TEST_F(Connection, TheEndOfTheRequestsUndoesEveryRegistration) {
    auto c = h_->attach();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(
        c->handle_incoming_waveform_message({WaveformMessageToQuarrow::SetWaveformClientFocused{}}).ok());
    ASSERT_TRUE(c->handle_incoming_waveform_message(
                     {WaveformMessageToQuarrow::SetMarkerTime{{1000, 0}, std::string("m")}})
                    .ok());
    ASSERT_TRUE(c->handle_incoming_waveform_message(
                     {WaveformMessageToQuarrow::SubscribeToSignals{{FrontendSignalId{1, 0}}}})
                    .ok());
    EXPECT_EQ(c->tracked_elements().size(), 1u);
    EXPECT_TRUE(h_->markers->lock("test")->get_marker_position(kId).has_value());
    EXPECT_EQ(h_->controller->lock("test")->client_subscriptions().count(kClient), 1u);

    // Closing the request queue is what lets run reach its end. Every registration must be gone
    // afterwards.
    h_->incoming.reset();
    run_to_end(std::move(c).value());
    EXPECT_EQ(h_->registered(), 0u);
    EXPECT_EQ(h_->controller->lock("test")->client_subscriptions().count(kClient), 0u);
    EXPECT_FALSE(h_->markers->lock("test")->get_marker_position(kId).has_value());
    EXPECT_TRUE(h_->markers->lock("test")->markers().empty());
}

TEST_F(Connection, AnUpdateBecomesTheNewTimeAndItsStatisticsEvenWhenEmpty) {
    auto c = h_->attach();
    ASSERT_TRUE(c.ok());
    (void)h_->sent();
    // An update with no signal changes at time 7000, delta 2, still yields a newSimulationTime
    // that carries only the physical part, followed by an information update with an empty signal
    // list.
    ASSERT_TRUE(c->handle_simulation_update(simulation::SimulationUpdate{{}, {7000, 2}}));
    auto sent = h_->sent();
    // An update may also produce value, tile metadata and tile messages. They are removed so that
    // only the time and statistics messages are compared, in order.
    std::erase_if(sent, [](const std::string& s) {
        return s.find("gotSelectedValues") != std::string::npos ||
               s.find("newTilesMetaData") != std::string::npos || s == "<tiles>";
    });
    EXPECT_EQ(sent, (std::vector<std::string>{R"({"kind":"newSimulationTime","physicalTime":"7000"})",
                                              R"({"kind":"simulationInformationUpdate","signals":[]})"}));
    // With the write loop gone the relay reports the closed queue.
    h_->outgoing.reset();
    EXPECT_FALSE(c->handle_simulation_update(simulation::SimulationUpdate{{}, {8000, 0}}));
}

// Messages are never dropped one by one: a client whose unsent messages pass
// the cap loses its connection, and its registrations are undone.
TEST_F(Connection, AClientThatStopsReadingIsDroppedPastTheCap) {
    auto c = h_->attach();
    ASSERT_TRUE(c.ok());
    // 4096 is compared with the total of queued bytes. Nothing reads outgoing during the run, so
    // every reply stays queued.
    c->set_outgoing_cap(4096);
    // All 200 requests are queued before run starts, so the loop has more replies to queue than
    // the cap allows.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(h_->incoming.send({WaveformMessageToQuarrow::GetGreatestDeltaAtPhysicalTime{1}}).ok());
    }
    run_to_end(std::move(c).value());
    EXPECT_EQ(h_->registered(), 0u);
    bool logged = false;
    for (const auto& e : h_->logs.events()) {
        if (e.message == "waveform client does not read its messages; closing connection") {
            logged = true;
            EXPECT_EQ(e.level, log::Level::Error);
            EXPECT_EQ(e.field("client_id"), "d431");
            // The logged count is the total at the moment the cap was passed, so it exceeds 4096.
            EXPECT_GT(std::stoul(e.field("queued_bytes")), 4096u);
        }
    }
    EXPECT_TRUE(logged);
    // Replies were queued until the cap was passed, then the loop stopped
    // taking requests.
    auto sent = h_->sent();
    auto deltas = std::count(
        sent.begin(), sent.end(),
        std::string(R"({"kind":"getGreatestDeltaAtPhysicalTime","time":{"physical":"1","delta":"0"}})"));
    // The bounds require that at least 32 replies were queued before the drop and that fewer than
    // all 200 were answered.
    EXPECT_GE(deltas, 32);
    EXPECT_LT(deltas, 200);
}

// A worker task that ends with an exception would leave the client without
// its tiles or values for good: the connection ends with an ERROR instead, and
// undoes its registrations. The failing task here is spawned as the workers are.
TEST_F(Connection, AWorkerThatFailsEndsTheConnection) {
    auto c = h_->attach();
    ASSERT_TRUE(c.ok());
    // The lambda contains co_return, so it is a coroutine: the bad_alloc is thrown when the task
    // runs on the runtime, not when the task is built. failure_reporter ties that failure to this
    // connection.
    auto failing = runtime::spawn(
        ex(),
        []() -> runtime::Task<void> {
            throw std::bad_alloc();
            co_return;
        }(),
        "tile manager", c->failure_reporter("tile manager"));
    // Nothing closes the request queue in this test, so only the reported failure can end the
    // loop.
    run_to_end(std::move(c).value());
    EXPECT_TRUE(failing.finished());
    EXPECT_EQ(h_->registered(), 0u);
    bool logged = false;
    for (const auto& e : h_->logs.events()) {
        if (e.message == "waveform worker task failed; closing connection") {
            logged = true;
            EXPECT_EQ(e.level, log::Level::Error);
            EXPECT_EQ(e.field("client_id"), "d431");
            EXPECT_EQ(e.field("task"), "tile manager");
            EXPECT_EQ(e.field("error"), "std::bad_alloc");
        }
    }
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace quarrow::waveform::connection
