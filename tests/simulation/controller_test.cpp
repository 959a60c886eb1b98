// The simulation controller without a simulator: run-state notices and their
// broadcasts, subscription bookkeeping and the tracking requests it sends,
// and the updates pushed to registered waveform clients.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/queue.hpp"
#include "shared/control_clients.hpp"
#include "simulation/controller.hpp"
#include "simulation/test_support.hpp"
#include "tavrin/src/codec.hpp"

namespace quarrow::simulation {
namespace {

using control::protocol::ControlMessageFromQuarrow;
using tavrin::SignalElementId;
using testing::LogCapture;

// 0x1234 is 4660 in decimal, the simulationId that appears in every broadcast JSON below.
constexpr tavrin::SimulationId kId = 0x1234;

// A controller over a small design: 1 bit, 2 an 8-element std_logic vector,
// 3 an integer. One control client (id 1) listens for broadcasts.
struct Harness {
    // Builds descriptors from the hierarchy and shares them with a new SimulationState. The
    // controller gets the sending end of the simulator queue, and the harness keeps the receiving
    // end so the commands sent can be inspected.
    Harness() {
        auto hierarchy = testing::hierarchy_with({
            tavrin::Signal{"clk", 1, testing::bit_type()},
            tavrin::Signal{"bus", 2, testing::array_type(8, testing::logic_type())},
            tavrin::Signal{"count", 3, testing::integer_type(0, 100)},
        });
        auto descriptors = SignalDescriptors::from_design_hierarchy(hierarchy);
        state = SimulationState::create_shared(kId, descriptors);
        auto [sim_tx, sim_rx] = runtime::unbounded_queue<tavrin::MessageToSimulator>();
        simulator = std::move(sim_rx);
        SimulationController::Parts parts;
        parts.simulation_id = kId;
        parts.state = state;
        parts.descriptors = descriptors;
        parts.control_clients = clients;
        parts.simulator = std::move(sim_tx);
        controller = std::make_unique<SimulationController>(std::move(parts));

        auto [tx, rx] = runtime::unbounded_queue<ControlMessageFromQuarrow>();
        // Registers control client 1 on the shared ControlClients, so the controller's broadcasts
        // land in control.
        clients->insert_client(1, std::move(tx));
        control = std::move(rx);
    }

    // Drains every pending broadcast as JSON, leaving the queue empty for the next check.
    std::vector<std::string> broadcasts() {
        std::vector<std::string> out;
        while (auto m = control.try_receive()) out.push_back(m->to_json());
        return out;
    }
    // Every command queued for the simulator, in its diagnostic form.
    std::vector<std::string> commands() {
        std::vector<std::string> out;
        while (auto m = simulator.try_receive()) out.push_back(tavrin::debug_text(*m));
        return out;
    }

    // Declared first, the capture is constructed before the other members and destroyed after the
    // controller.
    LogCapture logs;
    // Shared with the controller through Parts, so clients inserted here are the ones it
    // broadcasts to.
    std::shared_ptr<shared::ControlClients> clients = std::make_shared<shared::ControlClients>();
    SharedState state;
    runtime::Receiver<tavrin::MessageToSimulator> simulator;
    runtime::Receiver<ControlMessageFromQuarrow> control;
    std::unique_ptr<SimulationController> controller;
};

// Harness is the first base, so its constructor builds the controller before each test body runs.
struct ControllerFixture : Harness, ::testing::Test {};

TEST_F(ControllerFixture, StatusIsPausedAtTimeZeroBeforeAnyNotice) {
    auto [status, time] = controller->get_simulation_status();
    EXPECT_EQ(status, SimulationStatus::Paused);
    EXPECT_EQ(time, (tavrin::LogicalTime{0, 0}));
    // The mutex name pads the id to 14 hexadecimal digits.
    EXPECT_EQ(controller_mutex_name(kId), "Controller(00000000001234)");
}

TEST_F(ControllerFixture, RunStateNoticesSetTheStatusAndAreAllBroadcast) {
    // Each step names a notice through a member pointer, the status it must leave and the single
    // broadcast it must produce.
    struct Step {
        void (SimulationController::*notice)();
        SimulationStatus status;
        std::string json;
    };
    const std::vector<Step> steps = {
        {&SimulationController::simulation_started, SimulationStatus::Running,
         R"({"kind":"simulationStarted","simulationId":4660})"},
        {&SimulationController::simulation_paused, SimulationStatus::Paused,
         R"({"kind":"simulationPaused","simulationId":4660})"},
        {&SimulationController::simulation_resumed, SimulationStatus::Running,
         R"({"kind":"simulationResumed","simulationId":4660})"},
        {&SimulationController::simulation_stopped, SimulationStatus::Stopped,
         R"({"kind":"simulationStopped","simulationId":4660})"},
        // No transition check: a stopped simulation that resumes is running again.
        {&SimulationController::simulation_resumed, SimulationStatus::Running,
         R"({"kind":"simulationResumed","simulationId":4660})"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.json);
        (controller.get()->*step.notice)();
        EXPECT_EQ(controller->get_simulation_status().first, step.status);
        EXPECT_EQ(broadcasts(), std::vector<std::string>{step.json});
    }
}

TEST_F(ControllerFixture, StartedCarriesTheAttachedOutputPathAndStoppedDetachesIt) {
    clients->insert_launched_simulation("lib.tb.test_a", "/out/test_a.txt");
    clients->announce_design_hierarchy(kId, state->lock("test")->descriptors()->design_hierarchy());
    // Drains the messages from the launch and the hierarchy announcement, so only the run-state
    // broadcasts are compared.
    broadcasts();
    controller->simulation_started();
    controller->simulation_stopped();
    controller->simulation_started();
    // Only the first start carries the output path; stopping detaches it, so the restart
    // broadcasts without one.
    EXPECT_EQ(
        broadcasts(),
        (std::vector<std::string>{
            R"({"kind":"simulationStarted","simulationId":4660,"simulatorOutputPath":"/out/test_a.txt"})",
            R"({"kind":"simulationStopped","simulationId":4660})",
            R"({"kind":"simulationStarted","simulationId":4660})",
        }));
}

TEST_F(ControllerFixture, OnlyTheFirstSubscriberOfAnElementAsksTheSimulator) {
    const std::vector<SignalElementId> clk{{1, 0}};
    const std::vector<SignalElementId> clk_and_count{{1, 0}, {3, 0}};
    // Client 10 is the first subscriber of clk, so one tracking command goes out for it.
    ASSERT_TRUE(controller->track_signals(clk, {}, 10).ok());
    EXPECT_EQ(commands(), std::vector<std::string>{"TrackSignals([SignalElementId(1[0])])"});

    // Client 11 adds count, which no client had, and clk, which is already tracked, so only count
    // is requested.
    ASSERT_TRUE(controller->track_signals(clk_and_count, {}, 11).ok());
    EXPECT_EQ(commands(), std::vector<std::string>{"TrackSignals([SignalElementId(3[0])])"});

    // Already tracked for every element: nothing is sent.
    ASSERT_TRUE(controller->track_signals(clk_and_count, {}, 10).ok());
    EXPECT_TRUE(commands().empty());

    const FrontendSignalId clk_key{1, 0};
    EXPECT_EQ(controller->subscribers().at(clk_key), (std::set<WaveformClientId>{10, 11}));
    EXPECT_EQ(controller->client_subscriptions().at(10).size(), 2u);
    // There is one waveform buffer per tracked element, clk and count, not one per subscription.
    EXPECT_EQ(state->lock("test")->waveforms().size(), 2u);
}

TEST_F(ControllerFixture, AWholeVectorAsksForItsEightElementsOnceAndGetsNineBuffers) {
    // A FrontendSignalId without an element index stands for the whole vector and expands into its
    // eight elements plus a composite request.
    auto [elements, composites] = state->lock("test")->expand_subscription_requests(
        std::vector<FrontendSignalId>{FrontendSignalId{2, std::nullopt}});
    ASSERT_EQ(elements.size(), 8u);
    ASSERT_TRUE(controller->track_signals(elements, composites, 10).ok());
    EXPECT_EQ(commands(),
              std::vector<std::string>{
                  "TrackSignals([SignalElementId(2[0]), SignalElementId(2[1]), SignalElementId(2[2]), "
                  "SignalElementId(2[3]), SignalElementId(2[4]), SignalElementId(2[5]), "
                  "SignalElementId(2[6]), SignalElementId(2[7])])"});
    auto s = state->lock("test");
    // Eight element buffers plus one composite buffer for the whole vector.
    EXPECT_EQ(s->waveforms().size() + s->composite_waveforms().size(), 9u);
    EXPECT_TRUE(controller->subscribers().contains(FrontendSignalId{2, std::nullopt}));
}

TEST_F(ControllerFixture, TrackingFailsOnceTheWriterHasGoneButKeepsTheSubscriptions) {
    // Dropping the receiving end makes every later send to the simulator fail.
    simulator.reset();
    const std::vector<SignalElementId> clk{{1, 0}};
    auto tracked = controller->track_signals(clk, {}, 10);
    ASSERT_FALSE(tracked.ok());
    EXPECT_EQ(tracked.error().message(), "Failed to request signal tracking");
    // The subscription stays recorded even though the request to the simulator failed.
    EXPECT_TRUE(controller->subscribers().contains(FrontendSignalId{1, 0}));
}

TEST_F(ControllerFixture, UnsubscribingWhatWasNeverSubscribedIsLoggedAndSkipped) {
    struct Case {
        std::string name;
        std::vector<WaveformClientId> others;  // clients subscribed to clk first
        bool own_other_subscription;           // client 10 holds some other signal
        std::vector<std::string> errors;
    };
    // Client 10 never tracks clk; the expected errors depend on whether other clients subscribed
    // to clk and whether client 10 holds another subscription.
    const std::vector<Case> cases = {
        {"someone else subscribed, client has others",
         {11},
         true,
         {"Cannot unsubscribe from connection", "Cannot unsubscribe from unknown signal"}},
        {"nobody subscribed, client has others",
         {},
         true,
         {"Cannot unsubscribe from unknown signal", "Cannot unsubscribe from unknown signal"}},
        {"nobody subscribed, client has nothing",
         {},
         false,
         {"Cannot unsubscribe from unknown signal", "Cannot unsubscribe unknown connection"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own Harness, so subscriptions from earlier cases do not carry over.
        Harness f;
        const std::vector<SignalElementId> clk{{1, 0}};
        const std::vector<SignalElementId> count{{3, 0}};
        for (WaveformClientId other : c.others) ASSERT_TRUE(f.controller->track_signals(clk, {}, other).ok());
        if (c.own_other_subscription) {
            ASSERT_TRUE(f.controller->track_signals(count, {}, 10).ok());
        }
        // Clearing drops the setup's log lines, so only the lines from the untrack call are
        // compared.
        f.logs.clear();
        f.controller->untrack_signals(clk, {}, 10);
        EXPECT_EQ(f.logs.messages(log::Level::Error), c.errors);
        for (const auto& e : f.logs.at_least(log::Level::Error)) {
            EXPECT_EQ(e.target, "quarrow::simulation::controller");
            EXPECT_EQ(e.field("client_id"), "000a");  // four hexadecimal digits, as on every line
        }
        // Others keep their subscriptions.
        for (WaveformClientId other : c.others)
            EXPECT_TRUE(f.controller->subscribers().at(FrontendSignalId{1, 0}).contains(other));
    }
}

TEST_F(ControllerFixture, UntrackingTheLastSubscriberDropsTheKeyAndKeepsTheBuffer) {
    const std::vector<SignalElementId> clk{{1, 0}};
    const std::vector<std::uint32_t> bus{2};
    // clk is tracked as an element, and bus, signal 2, as a composite subscription.
    ASSERT_TRUE(controller->track_signals(clk, bus, 10).ok());
    // Drains the tracking command, so the later check sees only what untracking sends.
    commands();
    controller->untrack_signals(clk, bus, 10);
    EXPECT_TRUE(logs.messages(log::Level::Error).empty());
    EXPECT_TRUE(controller->subscribers().empty());
    EXPECT_TRUE(controller->client_subscriptions().empty());
    EXPECT_TRUE(commands().empty()) << "nothing is sent when the last subscriber leaves";
    // Buffers remain after the last subscriber leaves, one for clk and one for the bus composite.
    EXPECT_EQ(state->lock("test")->waveforms().size(), 1u);
    EXPECT_EQ(state->lock("test")->composite_waveforms().size(), 1u);
}

TEST_F(ControllerFixture, UntrackAllRemovesOneClientAndLeavesTheOthers) {
    const std::vector<SignalElementId> both{{1, 0}, {3, 0}};
    const std::vector<SignalElementId> clk{{1, 0}};
    const std::vector<std::uint32_t> bus{2};
    ASSERT_TRUE(controller->track_signals(both, bus, 10).ok());
    ASSERT_TRUE(controller->track_signals(clk, {}, 11).ok());
    // Client 10 loses clk, count and bus; only clk stays keyed, because client 11 still holds it.
    ASSERT_TRUE(controller->untrack_all_signals_of_client(10).ok());
    EXPECT_FALSE(controller->client_subscriptions().contains(10));
    EXPECT_EQ(controller->subscribers().size(), 1u);
    EXPECT_EQ(controller->subscribers().at(FrontendSignalId{1, 0}), (std::set<WaveformClientId>{11}));
    // A client without subscriptions: quietly nothing.
    logs.clear();
    ASSERT_TRUE(controller->untrack_all_signals_of_client(99).ok());
    EXPECT_TRUE(logs.at_least(log::Level::Warn).empty());
}

TEST_F(ControllerFixture, EveryRegisteredClientGetsEveryUpdateEvenAnEmptyOne) {
    auto [tx_a, rx_a] = runtime::unbounded_queue<SimulationUpdate>();
    auto [tx_b, rx_b] = runtime::unbounded_queue<SimulationUpdate>();
    // Each waveform client gets its own registry id, which remove_waveform_client takes later.
    RegistryId a = controller->add_waveform_client(std::move(tx_a));
    RegistryId b = controller->add_waveform_client(std::move(tx_b));
    EXPECT_NE(a, b);
    const std::vector<SignalElementId> clk{{1, 0}};
    ASSERT_TRUE(controller->track_signals(clk, {}, 10).ok());

    tavrin::from_simulator::EventsUpdate update;
    // The end of the update's time range becomes the simulation time sent to clients and reported
    // by get_simulation_status.
    update.time_range = {{0, 0}, {30, 0}};
    update.add_signal({1, 0}, testing::events({{10, 0, 1}, {20, 0, 0}}));
    update.add_signal({3, 0}, testing::events({{10, 0, 5}}));  // untracked: ignored
    controller->append_events(update);

    tavrin::from_simulator::EventsUpdate empty;
    empty.time_range = {{30, 0}, {40, 2}};
    controller->append_events(empty);

    for (auto* rx : {&rx_a, &rx_b}) {
        auto first = rx->try_receive();
        ASSERT_TRUE(first);
        ASSERT_EQ(first->signals.size(), 1u);
        EXPECT_EQ(first->signals[0].element, (FrontendSignalId{1, 0}));
        // The two events on clk give two tracked values.
        EXPECT_EQ(first->signals[0].number_tracked_values, 2u);
        EXPECT_EQ(first->simulation_time, (tavrin::LogicalTime{30, 0}));
        auto second = rx->try_receive();
        ASSERT_TRUE(second);
        EXPECT_TRUE(second->signals.empty());
        // An update with no events still reaches every client, carrying only the new time.
        EXPECT_EQ(second->simulation_time, (tavrin::LogicalTime{40, 2}));
    }
    EXPECT_EQ(controller->get_simulation_status().second, (tavrin::LogicalTime{40, 2}));

    // A client that went away without unregistering is skipped with a DEBUG line and stays registered.
    rx_a.reset();
    logs.clear();
    // Sending to the dropped rx_a fails and is logged at debug level, while rx_b is still served.
    controller->append_events(empty);
    EXPECT_EQ(logs.messages(log::Level::Debug),
              std::vector<std::string>{"Failed to send simulation event update; receiver disconnected"});
    EXPECT_EQ(controller->waveform_client_count(), 2u);
    EXPECT_TRUE(rx_b.try_receive());

    // Removing a leaves b as the one registered client.
    controller->remove_waveform_client(a);
    controller->remove_waveform_client(a);  // unknown: ignored
    EXPECT_EQ(controller->waveform_client_count(), 1u);
}

TEST_F(ControllerFixture, ReportsAreKeptInArrivalOrder) {
    std::vector<tavrin::from_simulator::Report> batch(2);
    batch[0].message = "first";
    batch[1].message = "second";
    batch[1].severity = tavrin::from_simulator::Severity::Failure;
    controller->append_reports(batch);
    // An empty batch adds no reports.
    controller->append_reports(std::vector<tavrin::from_simulator::Report>{});
    auto reports = controller->get_reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].message, "first");
    EXPECT_EQ(reports[1].severity, tavrin::from_simulator::Severity::Failure);
}

}  // namespace
}  // namespace quarrow::simulation
