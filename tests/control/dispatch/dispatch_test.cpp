// The control dispatcher against the shared records, without sockets: what each
// request posts or answers, and which failures end the connection.
#include "control/dispatch.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "simulation/controller.hpp"
#include "tavrin/src/codec.hpp"
#include "tb_manager/tb_manager.hpp"
#include "telemetry/log.hpp"

namespace {

using quarrow::control::connection::ControlConnection;
using quarrow::control::connection::handle_incoming_control_message;
using quarrow::control::protocol::ControlMessageFromQuarrow;
using quarrow::control::protocol::ControlMessageToQuarrow;
using quarrow::control::protocol::make_shared_string;
using quarrow::control::protocol::SimulationRequest;
namespace tb = quarrow::tb_manager;

using quarrow::testing::Captured;
using quarrow::testing::CaptureSink;

// The sink is installed once per process on the first call, with a trace filter for
// quarrow::control. Later calls only drain it with take(), so each test starts with no records
// left over from earlier tests.
CaptureSink* install_capture() {
    static CaptureSink* sink = quarrow::testing::install_capture("quarrow::control=trace");
    sink->take();
    return sink;
}

// A connection context over fresh shared records, with both of its queues' other
// ends kept by the test.
class Dispatch : public ::testing::Test {
protected:
    // The test keeps the receiving end of both queues: replies_ collects what the dispatcher sends
    // to the client, and tb_requests_ collects what it posts to the testbench manager. Resetting
    // either receiver in a test closes that channel, so later sends on it fail.
    void SetUp() override {
        log_ = install_capture();
        auto [out_tx, out_rx] = quarrow::runtime::unbounded_queue<ControlMessageFromQuarrow>();
        auto [tb_tx, tb_rx] = quarrow::runtime::unbounded_queue<tb::TbManagerMessage>();
        replies_ = std::move(out_rx);
        tb_requests_ = std::move(tb_rx);
        c_.outgoing = std::move(out_tx);
        // The shared context is built around the testbench sender, which is how requests posted
        // through c_.shared arrive in tb_requests_.
        c_.shared = quarrow::shared::Context::create(std::move(tb_tx));
        c_.client_id = 0x1234;
    }

    // Wraps a bare variant in a request and passes it through the same entry point the connection
    // uses, returning its Result unchanged.
    quarrow::Result<void> handle(ControlMessageToQuarrow::Variant v) {
        return handle_incoming_control_message(c_, ControlMessageToQuarrow{std::move(v)});
    }
    // Drains every queued reply without blocking and renders each as its JSON text, in send order.
    std::vector<std::string> reply_texts() {
        std::vector<std::string> out;
        while (auto m = replies_.try_receive()) out.push_back(m->to_json());
        return out;
    }
    // Drains every message posted to the testbench manager, in post order, moving each out of the
    // queue.
    std::vector<tb::TbManagerMessage> posted() {
        std::vector<tb::TbManagerMessage> out;
        while (auto m = tb_requests_.try_receive()) out.push_back(std::move(*m));
        return out;
    }

    CaptureSink* log_ = nullptr;
    ControlConnection c_;
    quarrow::runtime::Receiver<ControlMessageFromQuarrow> replies_;
    quarrow::runtime::Receiver<tb::TbManagerMessage> tb_requests_;
};

using Req = ControlMessageToQuarrow;

struct UnknownSimulationCase {
    const char* name;
    Req::Variant request;
    friend void PrintTo(const UnknownSimulationCase& c, std::ostream* os) { *os << c.name; }
};

// Each parameter runs on a fresh Dispatch fixture, so no simulation is registered and any id is
// unknown.
class UnknownSimulation : public Dispatch, public ::testing::WithParamInterface<UnknownSimulationCase> {};

// Every request that needs a simulation's controller fails for an unknown id, sends
// nothing and logs nothing itself: the connection logs the error and ends.
TEST_P(UnknownSimulation, FailsWithTheIdInHexAndSendsNothing) {
    auto r = handle(GetParam().request);
    ASSERT_FALSE(r.ok());
    // The id 42 is 0x2a, printed as lowercase hex zero-padded to 14 digits.
    EXPECT_EQ(r.error().message(), "Simulation not found: 0000000000002a");
    EXPECT_TRUE(reply_texts().empty());
    EXPECT_TRUE(posted().empty());
    EXPECT_TRUE(log_->take().empty());
}

// Every request kind that looks up a controller by id. Start appears both with and without a run
// time, and each row's name becomes the test name.
INSTANTIATE_TEST_SUITE_P(
    Requests, UnknownSimulation,
    ::testing::Values(UnknownSimulationCase{"start", Req::StartSimulation{42, std::nullopt}},
                      UnknownSimulationCase{"start_with_time", Req::StartSimulation{42, 7}},
                      UnknownSimulationCase{"stop", Req::StopSimulation{42}},
                      UnknownSimulationCase{"pause", Req::PauseSimulation{42}},
                      UnknownSimulationCase{"resume", Req::ResumeSimulation{42, std::nullopt}},
                      UnknownSimulationCase{"reports", Req::GetReports{42}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatch, MarkerPositionOfAnUnknownOrUnfocusedSimulationIsNull) {
    // Unlike the run-control requests, an id with no focused client is not an error: the request
    // succeeds and the answer carries a null marker.
    ASSERT_TRUE(handle(Req::GetMarkerPosition{7}).ok());
    EXPECT_EQ(reply_texts(),
              std::vector<std::string>{R"({"kind":"gotMarkerPosition","simulationId":7,"marker":null})"});
}

TEST_F(Dispatch, MarkerPositionIsTheFocusedClientsMarker) {
    {
        // The guard is released at the end of this block, before any request is handled.
        auto markers = c_.shared.client_markers->lock("test");
        markers->set_focused_client(0x1111, 7);
        markers->set_marker(0x1111, 7, {1500, 2}, "edge");
        markers->set_marker(0x2222, 8, {9, 0}, std::nullopt);
        // Focus is set after the marker for client 0x2222; the reply below shows its marker is
        // still reported.
        markers->set_focused_client(0x2222, 8);
        // Not focused: its marker is not reported.
        markers->set_marker(0x3333, 9, {5, 0}, "other");
    }
    ASSERT_TRUE(handle(Req::GetMarkerPosition{7}).ok());
    ASSERT_TRUE(handle(Req::GetMarkerPosition{8}).ok());
    ASSERT_TRUE(handle(Req::GetMarkerPosition{9}).ok());
    // Physical and delta times are sent as decimal strings, and a marker set without a name is
    // sent with an empty name.
    EXPECT_EQ(
        reply_texts(),
        (std::vector<std::string>{
            R"({"kind":"gotMarkerPosition","simulationId":7,"marker":{"logical":{"physical":"1500","delta":"2"},"name":"edge"}})",
            R"({"kind":"gotMarkerPosition","simulationId":8,"marker":{"logical":{"physical":"9","delta":"0"},"name":""}})",
            R"({"kind":"gotMarkerPosition","simulationId":9,"marker":null})"}));
}

TEST_F(Dispatch, ReplyToAClientWhoseWriterEndedIsDroppedAndLogged) {
    // Dropping the reply receiver closes the outgoing channel, as happens when a client's writer
    // has ended.
    replies_.reset();
    // The failed send is logged, yet handle() still succeeds, so a client that stopped reading
    // does not end the connection here.
    ASSERT_TRUE(handle(Req::GetMarkerPosition{7}).ok());
    auto records = log_->take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, quarrow::log::Level::Error);
    EXPECT_EQ(records[0].target, "quarrow::control::connection");
    EXPECT_EQ(records[0].message, "Failed to send marker position response");
    // The error field carries the queue's own failure text.
    EXPECT_EQ(records[0].field("error"), "channel closed");
    EXPECT_EQ(records[0].field("client_id"), "<absent>");
}

TEST_F(Dispatch, TestbenchRequestsArePostedUnchanged) {
    // Both paths are shared strings that the dispatcher hands on to the manager rather than
    // rebuilding.
    auto root = make_shared_string("/work/ws");
    auto config = make_shared_string("/work/ws/tb.toml");
    ASSERT_TRUE(handle(Req::ListTestbenches{root, config}).ok());
    ASSERT_TRUE(handle(Req::CompileTestbenches{root, config}).ok());
    ASSERT_TRUE(handle(Req::SimulateTestbenches{root, config, {SimulationRequest{"lib.tb.*", true}}}).ok());
    ASSERT_TRUE(handle(Req::ClearTestbenchConfig{root}).ok());

    auto messages = posted();
    // Each request yields exactly one posted message, in the order handled, and nothing is sent
    // back to the client.
    ASSERT_EQ(messages.size(), 4u);
    auto& list = std::get<tb::ListTestbenches>(messages[0]);
    EXPECT_EQ(list.workspace_root, root);  // the same shared text, not a copy
    EXPECT_EQ(list.config_path, config);
    auto& compile = std::get<tb::CompileTestbenches>(messages[1]);
    EXPECT_EQ(*compile.workspace_root, "/work/ws");
    EXPECT_EQ(*compile.config_path, "/work/ws/tb.toml");
    auto& simulate = std::get<tb::SimulateTestbenches>(messages[2]);
    EXPECT_EQ(simulate.simulations, (std::vector<SimulationRequest>{{"lib.tb.*", true}}));
    EXPECT_EQ(*simulate.config_path, "/work/ws/tb.toml");
    EXPECT_EQ(*std::get<tb::ClearTestbenchConfig>(messages[3]).workspace_root, "/work/ws");
    EXPECT_TRUE(reply_texts().empty());
    EXPECT_TRUE(log_->take().empty());
}

TEST_F(Dispatch, EmptySimulationListAsksForEveryTestcase) {
    auto root = make_shared_string("r");
    // An empty simulations list is replaced by a single request for the pattern "*" with gui mode
    // off.
    ASSERT_TRUE(handle(Req::SimulateTestbenches{root, make_shared_string("c"), {}}).ok());
    auto messages = posted();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(std::get<tb::SimulateTestbenches>(messages[0]).simulations,
              (std::vector<SimulationRequest>{{"*", false}}));
}

struct ClosedManagerCase {
    const char* name;
    Req::Variant request;
    const char* event;
    const char* error;
    friend void PrintTo(const ClosedManagerCase& c, std::ostream* os) { *os << c.name; }
};

class ClosedManager : public Dispatch, public ::testing::WithParamInterface<ClosedManagerCase> {};

// A testbench manager that has ended is logged, and the connection goes on.
TEST_P(ClosedManager, IsLoggedAndTheRequestSucceeds) {
    // Closing the testbench manager's queue makes each post fail.
    tb_requests_.reset();
    ASSERT_TRUE(handle(GetParam().request).ok());
    auto records = log_->take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, quarrow::log::Level::Error);
    EXPECT_EQ(records[0].target, "quarrow::control::connection");
    EXPECT_EQ(records[0].message, GetParam().event);
    // The error field holds the context added when posting, "send X to tb_manager", not the
    // channel's own text. The TbManagerPosting test shows that text sits one level below it in the
    // chain.
    EXPECT_EQ(records[0].field("error"), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ClosedManager,
    ::testing::Values(
        ClosedManagerCase{"list", Req::ListTestbenches{make_shared_string("r"), make_shared_string("c")},
                          "Failed to send ListTestbenches to tb_manager",
                          "send ListTestbenches to tb_manager"},
        ClosedManagerCase{
            "compile", Req::CompileTestbenches{make_shared_string("r"), make_shared_string("c")},
            "Failed to send CompileTestbenches to tb_manager", "send CompileTestbenches to tb_manager"},
        ClosedManagerCase{
            "simulate", Req::SimulateTestbenches{make_shared_string("r"), make_shared_string("c"), {}},
            "Failed to send SimulateTestbenches to tb_manager", "send SimulateTestbenches to tb_manager"},
        ClosedManagerCase{"clear", Req::ClearTestbenchConfig{make_shared_string("r")},
                          "Failed to send ClearTestbenchConfig to tb_manager",
                          "send ClearTestbenchConfig to tb_manager"}),
    [](const auto& info) { return std::string(info.param.name); });

// A registered simulation whose simulator queue the test holds.
class DispatchToSimulation : public Dispatch {
protected:
    // 0x2a is 42, the same id the UnknownSimulation rows use, so those requests would find this
    // controller.
    static constexpr tavrin::SimulationId kId = 0x2a;

    void SetUp() override {
        Dispatch::SetUp();
        // A hierarchy carrying only the id and the name is enough to build the signal descriptors.
        tavrin::DesignHierarchy hierarchy;
        hierarchy.simulation_id = kId;
        hierarchy.name = "tb";
        auto descriptors = quarrow::simulation::SignalDescriptors::from_design_hierarchy(hierarchy);
        auto [tx, rx] = quarrow::runtime::unbounded_queue<tavrin::MessageToSimulator>();
        simulator_ = std::move(rx);
        quarrow::simulation::SimulationController::Parts parts;
        parts.simulation_id = kId;
        parts.state = quarrow::simulation::SimulationState::create_shared(kId, descriptors);
        parts.descriptors = descriptors;
        // The controller shares the connection's control_clients record rather than getting its
        // own.
        parts.control_clients = c_.shared.control_clients;
        // The controller gets the sender and the test keeps the receiver in simulator_, so every
        // command the controller sends can be read back.
        parts.simulator = std::move(tx);
        controller_ = std::make_shared<quarrow::simulation::ControllerMutex>(
            std::in_place, quarrow::simulation::controller_mutex_name(kId), std::move(parts));
        // Registering under kId in the shared simulations map is what lets the dispatcher find
        // this controller by id.
        c_.shared.simulations->lock("test")->emplace(kId, controller_);
    }

    // The bytes of every command the simulator would receive, as hex.
    std::vector<std::string> commands() {
        std::vector<std::string> out;
        while (auto m = simulator_.try_receive()) {
            std::string hex;
            // Each encoded byte becomes two lowercase hex digits.
            for (auto b : tavrin::encode(*m)) hex += fmt::format("{:02x}", b);
            out.push_back(hex);
        }
        return out;
    }

    quarrow::simulation::SharedSimulationController controller_;
    quarrow::runtime::Receiver<tavrin::MessageToSimulator> simulator_;
};

TEST_F(DispatchToSimulation, RunControlReachesTheSimulatorInOrderWithTheRunTimeEncoded) {
    ASSERT_TRUE(handle(Req::StartSimulation{kId, std::nullopt}).ok());
    ASSERT_TRUE(handle(Req::StartSimulation{kId, 0}).ok());
    ASSERT_TRUE(handle(Req::PauseSimulation{kId}).ok());
    ASSERT_TRUE(handle(Req::ResumeSimulation{kId, 300}).ok());
    ASSERT_TRUE(handle(Req::ResumeSimulation{kId, std::nullopt}).ok());
    ASSERT_TRUE(handle(Req::StartSimulation{kId, UINT64_MAX}).ok());
    ASSERT_TRUE(handle(Req::StopSimulation{kId}).ok());
    // Each request produces exactly one command, and the commands arrive in the order the requests
    // were handled.
    EXPECT_EQ(commands(), (std::vector<std::string>{"0000", "000200", "01", "0002ac02", "0000",
                                                    "0002ffffffffffffffffff01", "02"}));
    // Run control is never answered directly: the simulator's notices are broadcast later.
    EXPECT_TRUE(reply_texts().empty());
    EXPECT_TRUE(log_->take().empty());
}

struct GoneSimulatorCase {
    const char* name;
    Req::Variant request;
    const char* event;
    const char* error;
    friend void PrintTo(const GoneSimulatorCase& c, std::ostream* os) { *os << c.name; }
};

class GoneSimulator : public DispatchToSimulation, public ::testing::WithParamInterface<GoneSimulatorCase> {};

// A simulator whose connection has ended is logged; the client's connection goes on.
TEST_P(GoneSimulator, IsLoggedAndTheRequestSucceeds) {
    // Dropping the simulator receiver closes that queue, so every command send fails.
    simulator_.reset();
    ASSERT_TRUE(handle(GetParam().request).ok());
    auto records = log_->take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, quarrow::log::Level::Error);
    EXPECT_EQ(records[0].target, "quarrow::control::connection");
    EXPECT_EQ(records[0].message, GetParam().event);
    // Only the error field is attached to the record; no client or simulation id is logged with
    // it.
    EXPECT_EQ(records[0].fields.size(), 1u);
    EXPECT_EQ(records[0].field("error"), GetParam().error);
}

// Start and resume log different events, but both carry the error text "Failed to run simulation".
INSTANTIATE_TEST_SUITE_P(
    Requests, GoneSimulator,
    ::testing::Values(GoneSimulatorCase{"start", Req::StartSimulation{0x2a, 5}, "Failed to start simulation",
                                        "Failed to run simulation"},
                      GoneSimulatorCase{"stop", Req::StopSimulation{0x2a}, "Failed to stop simulation",
                                        "Failed to stop simulation"},
                      GoneSimulatorCase{"pause", Req::PauseSimulation{0x2a}, "Failed to pause simulation",
                                        "Failed to pause simulation"},
                      GoneSimulatorCase{"resume", Req::ResumeSimulation{0x2a, std::nullopt},
                                        "Failed to resume simulation", "Failed to run simulation"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatchToSimulation, ReportsAreAnsweredInTheOrderHeld) {
    // Before any reports are appended, the answer is an empty list rather than an error.
    EXPECT_TRUE(handle(Req::GetReports{kId}).ok());
    std::vector<tavrin::from_simulator::Report> reports{
        {{10, 1}, "first \"quoted\"", tavrin::from_simulator::Severity::Warning, "tb.vhd", 12, 5},
        {{20, 0}, "second", tavrin::from_simulator::Severity::Failure, "dut.vhd", 3, 1}};
    controller_->lock("test")->append_reports(reports);
    EXPECT_TRUE(handle(Req::GetReports{kId}).ok());
    // The id goes out as decimal 42, reports keep the order they were appended in, and quotes
    // inside a message are escaped.
    EXPECT_EQ(
        reply_texts(),
        (std::vector<std::string>{
            R"({"kind":"gotReports","simulationId":42,"reports":[]})",
            R"({"kind":"gotReports","simulationId":42,"reports":[)"
            R"({"time":{"physical":"10","delta":"1"},"message":"first \"quoted\"","severity":"warning","file":"tb.vhd","line":12,"column":5},)"
            R"({"time":{"physical":"20","delta":"0"},"message":"second","severity":"failure","file":"dut.vhd","line":3,"column":1}]})"}));
}

TEST_F(DispatchToSimulation, AnotherIdIsStillUnknown) {
    // kId + 1 is 0x2b; registering one simulation does not make any other id resolve.
    auto r = handle(Req::PauseSimulation{kId + 1});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Simulation not found: 0000000000002b");
    EXPECT_TRUE(commands().empty());
}

TEST(TbManagerPosting, ClosedQueueErrorNamesTheRequestAndKeepsTheCause) {
    auto [tx, rx] = quarrow::runtime::unbounded_queue<tb::TbManagerMessage>();
    // Resetting the receiver before posting makes the send fail at once.
    rx.reset();
    auto r = quarrow::shared::post_tb_request(tx, tb::ClearTestbenchConfig{make_shared_string("r")});
    ASSERT_FALSE(r.ok());
    // The chain lists the outermost message first: the context naming the request, then the
    // queue's "channel closed".
    EXPECT_EQ(r.error().chain(),
              (std::vector<std::string>{"send ClearTestbenchConfig to tb_manager", "channel closed"}));
}

TEST(ClientIdText, IsFourLowercaseHexDigits) {
    using quarrow::control::connection::client_id_text;
    // The value is zero-padded to four lowercase hex digits: 80 is 0x50, giving "0050"; 54321 is
    // 0xd431; 4660 is 0x1234, the fixture's client id.
    EXPECT_EQ(client_id_text(80), "0050");
    EXPECT_EQ(client_id_text(1025), "0401");
    EXPECT_EQ(client_id_text(54321), "d431");
    EXPECT_EQ(client_id_text(4660), "1234");
    EXPECT_EQ(client_id_text(65535), "ffff");
    EXPECT_EQ(client_id_text(0), "0000");
}

}  // namespace
