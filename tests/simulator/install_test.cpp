// Installing a simulator's connection as a simulation: what the control
// clients hear first, and in which order, when the run moves at once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/queue.hpp"
#include "simulation/controller.hpp"
#include "simulation/test_support.hpp"
#include "simulator/connect.hpp"
#include "simulator/connection.hpp"
#include "support/in_process_link.hpp"

namespace quarrow::simulation {
namespace {

using namespace std::chrono_literals;

struct Install : ::testing::Test, quarrow::testing::InProcessLink {};

// A run that starts without waiting sends its start right behind its
// hierarchy. Its control clients must learn of the simulation before its
// start, and the start must carry the output file of the testcase run that
// launched it. The handler of the start races with the installation, so
// several simulations give the fault a chance to show.
TEST_F(Install, ARunStartingAtOnceIsAnnouncedBeforeItsStartWithItsOutputPath) {
    constexpr int kRuns = 40;
    for (int i = 0; i < kRuns; ++i) {
        const tavrin::SimulationId id = 0x300 + static_cast<tavrin::SimulationId>(i);
        const std::string name = fmt::format("lib.tb.t{}", i);
        tb.control_clients->insert_launched_simulation(name, name + "/output.txt");
        auto [in_tx, in_rx] = runtime::unbounded_queue<tavrin::MessageFromSimulator>();
        auto [out_tx, out_rx] = runtime::unbounded_queue<tavrin::MessageToSimulator>();
        auto hierarchy = testing::hierarchy_with({tavrin::Signal{"clk", 1, testing::bit_type()}});
        hierarchy.simulation_id = id;
        hierarchy.name = name;
        ASSERT_TRUE(in_tx.send(std::move(hierarchy)).ok());
        ASSERT_TRUE(in_tx.send(tavrin::from_simulator::SimulationStarted{}).ok());
        simulator::ConnectionParts connection;
        connection.incoming = std::move(in_rx);
        connection.outgoing = std::move(out_tx);
        auto installed = runtime->block_on(
            simulator::install_controller(connection, id, tb.control_clients, tb.simulations));
        ASSERT_TRUE(installed.ok()) << installed.error().message();
    }
    for (int i = 0; i < 500 && broadcasts().size() < 2 * kRuns; ++i) std::this_thread::sleep_for(5ms);
    const auto got = broadcasts();
    ASSERT_EQ(got.size(), 2u * kRuns);
    for (int i = 0; i < kRuns; ++i) {
        const auto id = std::to_string(0x300 + i);
        const std::string announced = R"({"kind":"gotDesignHierarchy","simulationId":)" + id + ",";
        const std::string started = fmt::format(
            R"({{"kind":"simulationStarted","simulationId":{},"simulatorOutputPath":"lib.tb.t{}/output.txt"}})",
            id, i);
        std::size_t announced_at = got.size(), started_at = got.size();
        for (std::size_t k = 0; k < got.size(); ++k) {
            if (got[k].rfind(announced, 0) == 0) announced_at = k;
            if (got[k].rfind(R"({"kind":"simulationStarted","simulationId":)" + id + R"(,)", 0) == 0 ||
                got[k] == R"({"kind":"simulationStarted","simulationId":)" + id + "}")
                started_at = k;
        }
        ASSERT_LT(announced_at, got.size()) << id;
        ASSERT_LT(started_at, got.size()) << id;
        EXPECT_LT(announced_at, started_at) << "simulation " << id << " started before it was announced";
        EXPECT_EQ(got[started_at], started);
    }
}

}  // namespace
}  // namespace quarrow::simulation
