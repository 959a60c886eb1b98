// Live simulations end to end: real VHDL simulated by bin/nubra-ghdl over
// GHDL with the VPI plug-in, found and driven by the simulator link in
// process; plus the plug-in's parsers of GHDL's output and values.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "design.hpp"
#include "link.hpp"
#include "simulation/test_support.hpp"
#include "support/child_process.hpp"
#include "support/in_process_link.hpp"

namespace {

using namespace std::chrono_literals;
using quarrow::testing::ChildProcess;
using tavrin::LogicalTime;
using tavrin::SignalType;
using tavrin::from_simulator::Severity;
namespace sim = quarrow::simulation;

constexpr tavrin::PhysicalTime kNs = 1'000'000;

std::string nubra_ghdl() { return std::string(QUARROW_BINARY_DIR) + "/bin/nubra-ghdl"; }

// A 32-bit counter on a 10 ns clock, an instance below it, a report at
// 100 ns, a warning at 200 ns and a failing assertion at `end_us`.
constexpr const char* kCounterTestbench = R"(library ieee;
use ieee.std_logic_1164.all;
entity divider is
  port (clk : in std_logic; slow : out std_logic);
end entity;
architecture rtl of divider is
  signal state : std_logic := '0';
begin
  process (clk) begin
    if rising_edge(clk) then state <= not state; end if;
  end process;
  slow <= state;
end architecture;

library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
entity tb_counter is
  generic (end_us : natural := 1000);
end entity;
architecture sim of tb_counter is
  signal clk : std_logic := '0';
  signal count : unsigned(31 downto 0) := (others => '0');
  signal slow : std_logic;
begin
  div : entity work.divider port map (clk => clk, slow => slow);
  clk <= not clk after 5 ns;
  process (clk) begin
    if rising_edge(clk) then count <= count + 1; end if;
  end process;
  process begin
    wait for 100 ns;
    report "counter at " & integer'image(to_integer(count));
    wait for 100 ns;
    assert count = 0 report "counter is not zero" severity warning;
    wait for end_us * 1 us - 200 ns;
    assert false report "the end" severity error;
    wait;
  end process;
end architecture;
)";

// A clock that stops by itself: rising edges at 5, 15 ... 95 ns count `n` up
// to `edges`, the fall at 100 ns is the last step, and then nothing is left
// to simulate. A report at 0 ns shows that the run was seen from its start.
constexpr const char* kEndingTestbench = R"(library ieee;
use ieee.std_logic_1164.all;
entity tb_ends is
  generic (edges : natural := 10);
end entity;
architecture sim of tb_ends is
  signal clk : std_logic := '0';
  signal n : natural := 0;
begin
  clk <= not clk after 5 ns when n < edges;
  process (clk) begin
    if rising_edge(clk) then n <= n + 1; end if;
  end process;
  process begin
    report "started";
    wait;
  end process;
end architecture;
)";

// Every kind of net the VPI shows, with values that only some kinds hold:
// all nine levels, negative and extreme integers, an enumeration, a
// character, an out port of an instance, and changes of one net in several
// delta cycles of one time (s: L, H, - at 2 ns; g: a pulse of two deltas).
constexpr const char* kTypesTestbench = R"(library ieee;
use ieee.std_logic_1164.all;
entity driver is
  port (o : out std_logic_vector(1 downto 0));
end entity;
architecture rtl of driver is
begin
  process begin
    o <= "01";
    wait for 1 ns;
    o <= "ZH";
    wait;
  end process;
end architecture;

library ieee;
use ieee.std_logic_1164.all;
entity tb_types is
end entity;
architecture sim of tb_types is
  type state_t is (idle, busy, done);
  signal s : std_logic := 'U';
  signal v : std_logic_vector(3 downto 0) := "UX01";
  signal b : bit := '0';
  signal f : boolean := false;
  signal i : integer := 0;
  signal e : state_t := idle;
  signal c : character := 'a';
  signal g : std_logic := '0';
  signal p : std_logic_vector(1 downto 0);
begin
  d : entity work.driver port map (o => p);
  process begin
    wait for 1 ns;
    s <= 'W'; v <= "ZWLH"; b <= '1'; f <= true; i <= -5; e <= busy; c <= 'b';
    wait for 1 ns;
    s <= 'L'; v <= "H-UX"; e <= done; i <= 2147483647;
    wait for 0 ns;
    s <= 'H'; g <= '1';
    wait for 0 ns;
    s <= '-'; g <= '0';
    wait for 1 ns;
    i <= integer'low; b <= '0'; f <= false; e <= idle; c <= nul; v <= "0000";
    wait;
  end process;
end architecture;
)";

// A burst of 12,000 delta cycles within one time step (1 ns): a 64-bit vector
// of mixed bits toggles and an integer counts the toggles in each, and a last
// change follows at 2 ns. The plug-in hands its log over within such a step
// more than once.
constexpr const char* kBurstTestbench = R"(library ieee;
use ieee.std_logic_1164.all;
entity tb_burst is
end entity;
architecture sim of tb_burst is
  signal v : std_logic_vector(63 downto 0) := x"0123456789ABCDEF";
  signal k : integer := 0;
begin
  process begin
    wait for 1 ns;
    for i in 1 to 12000 loop
      v <= not v;
      k <= i;
      wait for 0 ns;
    end loop;
    wait for 1 ns;
    v(1) <= '0';
    wait;
  end process;
end architecture;
)";

class LiveSimulation : public ::testing::Test, public quarrow::testing::InProcessLink {
protected:
    ~LiveSimulation() override {
        if (discovery) discovery->stop();
        runs.clear();
    }

    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(nubra_ghdl())) << "build the nubra_ghdl target first";
        source = tmp.path() / "tb_counter.vhd";
        std::ofstream(source) << kCounterTestbench;
        const auto ending = tmp.path() / "tb_ends.vhd";
        std::ofstream(ending) << kEndingTestbench;
        ChildProcess analyse(nubra_ghdl(), {"-a", "--std=08", "--work=lib", "--workdir=" + workdir().string(),
                                            source.string(), ending.string()});
        ASSERT_EQ(analyse.wait(60s), 0) << analyse.out() << analyse.err();
        start_discovery_in(directory(), 5s);
    }

    // Writes and analyses one more testbench.
    void analyse(const std::string& file, const char* text) {
        const auto path = tmp.path() / file;
        std::ofstream(path) << text;
        ChildProcess analysis(
            nubra_ghdl(), {"-a", "--std=08", "--work=lib", "--workdir=" + workdir().string(), path.string()});
        ASSERT_EQ(analysis.wait(60s), 0) << analysis.out() << analysis.err();
    }

    std::filesystem::path directory() const { return tmp.path() / "tavrin"; }
    std::filesystem::path workdir() const { return tmp.path() / "libraries" / "lib"; }

    // Runs a testbench the way a testbench run does, with `tail` after the unit.
    ChildProcess& simulate(tavrin::SimulationId id, std::vector<std::string> tail,
                           const std::string& unit = "tb_counter",
                           std::map<std::string, std::optional<std::string>> env = {}) {
        std::vector<std::string> args{"-r", "--std=08", "--work=lib", "--workdir=" + workdir().string(),
                                      unit};
        args.insert(args.end(), tail.begin(), tail.end());
        env["TMPDIR"] = tmp.path().string();
        env["NUBRA_VPI_ID"] = fmt::format("{:x}", id);
        runs.push_back(std::make_unique<ChildProcess>(nubra_ghdl(), args, std::move(env)));
        return *runs.back();
    }

    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            for (auto& r : runs) r->pump(1ms);
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::pair<sim::SimulationStatus, LogicalTime> status(tavrin::SimulationId id) {
        return controller(id)->lock("test")->get_simulation_status();
    }

    // The text the store gives for an element at a time.
    std::string value_at(tavrin::SimulationId id, sim::FrontendSignalId element, tavrin::PhysicalTime t) {
        return value_at(id, element, LogicalTime{t, 0});
    }
    std::string value_at(tavrin::SimulationId id, sim::FrontendSignalId element, LogicalTime t) {
        auto state = controller(id)->lock("test")->state();
        auto value = state->lock("test")->get_status_bar_value(element, t, 0);
        if (!value.ok()) return "error: " + value.error().message();
        return value->value_or("none");
    }

    // The counter read back bit by bit from the store, element 0 most significant.
    std::optional<std::uint64_t> count_at(tavrin::SimulationId id, tavrin::PhysicalTime t) {
        std::uint64_t v = 0;
        for (std::uint32_t e = 0; e < 32; ++e) {
            const std::string bit = value_at(id, {2, e}, t);
            if (bit != "0" && bit != "1") return std::nullopt;
            v = (v << 1) | (bit == "1" ? 1 : 0);
        }
        return v;
    }

    bool marker_left() const {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(directory(), ec))
            if (entry.path().extension() == ".server") return true;
        return false;
    }

    quarrow::simulation::testing::LogCapture logs;
    quarrow::testing::TempDir tmp;
    std::filesystem::path source;
    std::vector<std::unique_ptr<ChildProcess>> runs;
};

TEST_F(LiveSimulation, AWaitingRunIsFoundHeldStartedStreamedPausedAndStopped) {
    constexpr tavrin::SimulationId id = 0x1a1;
    tb.control_clients->insert_launched_simulation("lib.tb_counter.all",
                                                   "vunit_out/test_output/all/output.txt");
    auto& run =
        simulate(id, {"-gend_us=100000", "--assert-level=error", "--wait", "--name=lib.tb_counter.all"});
    ASSERT_TRUE(wait_for([&] { return controller(id) != nullptr; }, 20s)) << run.out() << run.err();

    // The hierarchy: named after the testcase, units from the elaborated tree,
    // signal kinds and widths from the VPI walk.
    const tavrin::DesignHierarchy h = controller(id)->lock("test")->design_hierarchy();
    EXPECT_EQ(h.simulation_id, id);
    EXPECT_EQ(h.name, "lib.tb_counter.all");
    ASSERT_EQ(h.root_modules.size(), 1u);
    const tavrin::Module& top = h.root_modules[0];
    EXPECT_EQ(top.name, "tb_counter");
    EXPECT_EQ(top.kind.v, (tavrin::ModuleKind{tavrin::ModuleKind::DesignEntity{"tb_counter", "sim"}}.v));
    SignalType::Array vector32;
    vector32.left = 31;
    vector32.direction = tavrin::Direction::Downto;
    vector32.element_count = 32;
    vector32.element_type = SignalType(SignalType::Logic{});
    const std::vector<tavrin::Signal> top_signals{{"clk", 1, SignalType(SignalType::Logic{})},
                                                  {"count", 2, SignalType(vector32)},
                                                  {"slow", 3, SignalType(SignalType::Logic{})}};
    EXPECT_EQ(top.signals, top_signals);
    ASSERT_EQ(top.submodules.size(), 1u);
    EXPECT_EQ(top.submodules[0].name, "div");
    EXPECT_EQ(top.submodules[0].kind.v,
              (tavrin::ModuleKind{tavrin::ModuleKind::DesignEntity{"divider", "rtl"}}.v));
    ASSERT_EQ(top.submodules[0].signals.size(), 3u);
    EXPECT_EQ(top.submodules[0].signals[2].name, "state");
    EXPECT_EQ(top.submodules[0].signals[2].id, 6u);
    // The registry holds the controller a moment before the hierarchy is announced.
    EXPECT_TRUE(wait_for(
        [&] {
            return broadcast_seen(
                R"({"kind":"gotDesignHierarchy","simulationId":417,"name":"lib.tb_counter.all")");
        },
        10s));

    // Held until started: no time passes, the run stays.
    wait_for([] { return false; }, 300ms);
    EXPECT_NE(status(id).first, sim::SimulationStatus::Running);
    EXPECT_EQ(status(id).second, (LogicalTime{0, 0}));
    EXPECT_FALSE(run.wait(1ms).has_value());

    // A waveform client's subscription: the clock and every bit of the counter.
    auto [updates_tx, updates] = quarrow::runtime::unbounded_queue<sim::SimulationUpdate>();
    {
        auto c = controller(id)->lock("test");
        c->add_waveform_client(std::move(updates_tx));
        std::vector<tavrin::SignalElementId> elements{{1, 0}};
        for (std::uint32_t e = 0; e < 32; ++e) elements.push_back({2, e});
        ASSERT_TRUE(c->track_signals(elements, {}, 7).ok());
        ASSERT_TRUE(c->send_to_simulator(tavrin::to_simulator::Run{}).ok());
    }
    ASSERT_TRUE(
        wait_for([&] { return broadcast_seen(R"({"kind":"simulationStarted","simulationId":417)"); }, 10s));
    // The launched run's output path is attached through the name match.
    for (const auto& b : broadcasts()) {
        if (b.rfind(R"({"kind":"simulationStarted")", 0) == 0) {
            EXPECT_NE(b.find(R"("simulatorOutputPath":"vunit_out/test_output/all/output.txt")"),
                      std::string::npos)
                << b;
        }
    }
    ASSERT_TRUE(wait_for([&] { return status(id).second.physical > 3000 * kNs; }, 20s))
        << run.out() << run.err();

    // Rising edges at 5, 15, 25 ... ns: 100 of them by 1000 ns, 101 by 1010 ns.
    EXPECT_EQ(count_at(id, 1000 * kNs), 100u);
    EXPECT_EQ(count_at(id, 1010 * kNs), 101u);
    EXPECT_EQ(count_at(id, 2999 * kNs), 300u);
    // The clock toggles every 5 ns from '0'.
    EXPECT_EQ(value_at(id, {1, 0}, 1002 * kNs), "0");
    EXPECT_EQ(value_at(id, {1, 0}, 1007 * kNs), "1");
    // Untracked signals send nothing: no buffer was made for them.
    EXPECT_TRUE(value_at(id, {3, 0}, 1000 * kNs).starts_with("error")) << value_at(id, {3, 0}, 1000 * kNs);

    // Paused, the time stands still; a run time pauses again after that long.
    ASSERT_TRUE(controller(id)->lock("test")->send_to_simulator(tavrin::to_simulator::Pause{}).ok());
    ASSERT_TRUE(
        wait_for([&] { return broadcast_seen(R"({"kind":"simulationPaused","simulationId":417)"); }, 10s));
    wait_for([] { return false; }, 100ms);
    const LogicalTime paused_at = status(id).second;
    wait_for([] { return false; }, 300ms);
    EXPECT_EQ(status(id).second, paused_at);
    EXPECT_FALSE(run.wait(1ms).has_value());

    seen.clear();
    ASSERT_TRUE(controller(id)
                    ->lock("test")
                    ->send_to_simulator(
                        tavrin::to_simulator::Run{tavrin::to_simulator::RunTime::for_time(1000 * kNs)})
                    .ok());
    ASSERT_TRUE(
        wait_for([&] { return broadcast_seen(R"({"kind":"simulationPaused","simulationId":417)"); }, 10s));
    EXPECT_TRUE(broadcast_seen(R"({"kind":"simulationResumed","simulationId":417)"));
    wait_for([] { return false; }, 100ms);
    const LogicalTime second_pause = status(id).second;
    EXPECT_GE(second_pause.physical, paused_at.physical + 990 * kNs);
    EXPECT_LE(second_pause.physical, paused_at.physical + 1010 * kNs);

    // Stopped: the run ends, its announcement goes.
    ASSERT_TRUE(controller(id)->lock("test")->send_to_simulator(tavrin::to_simulator::Stop{}).ok());
    ASSERT_TRUE(
        wait_for([&] { return broadcast_seen(R"({"kind":"simulationStopped","simulationId":417)"); }, 10s));
    // Stopped before its test ended: a failed run, never a passed one.
    EXPECT_EQ(run.wait(20s), 1) << run.out() << run.err();
    EXPECT_FALSE(marker_left());
    EXPECT_EQ(status(id).first, sim::SimulationStatus::Stopped);
}

TEST_F(LiveSimulation, ARunWithoutWaitGoesAtOnceAndReportsItsMessagesAndItsEnd) {
    constexpr tavrin::SimulationId id = 0x1b1;
    auto& run = simulate(id, {"-gend_us=3000", "--assert-level=error", "--name=lib.tb_counter.all"});
    ASSERT_TRUE(wait_for([&] { return controller(id) != nullptr; }, 20s)) << run.out() << run.err();
    EXPECT_TRUE(
        wait_for([&] { return broadcast_seen(R"({"kind":"simulationStarted","simulationId":433)"); }, 10s));
    ASSERT_TRUE(
        wait_for([&] { return broadcast_seen(R"({"kind":"simulationStopped","simulationId":433)"); }, 30s))
        << run.out() << run.err();
    // The failing assertion fails the test run, as without the plug-in.
    EXPECT_EQ(run.wait(20s), 1) << run.out() << run.err();
    EXPECT_FALSE(marker_left());

    struct Expected {
        tavrin::PhysicalTime time;
        Severity severity;
        std::string message;
        std::uint32_t line;
        std::uint32_t column;
    };
    const std::vector<Expected> expected{{100 * kNs, Severity::Note, "counter at 10", 33, 5},
                                         {200 * kNs, Severity::Warning, "counter is not zero", 35, 5},
                                         {3'000'000 * kNs, Severity::Error, "the end", 37, 5}};
    auto reports = controller(id)->lock("test")->get_reports();
    ASSERT_EQ(reports.size(), expected.size()) << run.out();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].message);
        EXPECT_EQ(reports[i].message, expected[i].message);
        EXPECT_EQ(reports[i].severity, expected[i].severity);
        EXPECT_EQ(reports[i].time, (LogicalTime{expected[i].time, 0}));
        EXPECT_EQ(reports[i].file, source.string());
        EXPECT_EQ(reports[i].line, expected[i].line);
        EXPECT_EQ(reports[i].column, expected[i].column);
    }
    // GHDL's own lines still reach the output; the elaborated tree does not.
    run.wait(1s);
    EXPECT_NE(run.out().find("(report note): counter at 10"), std::string::npos) << run.out();
    EXPECT_NE(run.out().find("(assertion error): the end"), std::string::npos) << run.out();
    EXPECT_EQ(run.out().find("[entity]"), std::string::npos) << run.out();
}

TEST_F(LiveSimulation, AWaitingRunStoppedBeforeItsStartEndsWithoutRunning) {
    constexpr tavrin::SimulationId id = 0x1c1;
    auto& run =
        simulate(id, {"-gend_us=1000", "--assert-level=error", "--wait", "--name=lib.tb_counter.all"});
    ASSERT_TRUE(wait_for([&] { return controller(id) != nullptr; }, 20s)) << run.out() << run.err();
    ASSERT_TRUE(controller(id)->lock("test")->send_to_simulator(tavrin::to_simulator::Stop{}).ok());
    ASSERT_TRUE(
        wait_for([&] { return broadcast_seen(R"({"kind":"simulationStopped","simulationId":449)"); }, 10s));
    EXPECT_EQ(run.wait(20s), 1) << run.out() << run.err();
    EXPECT_FALSE(broadcast_seen(R"({"kind":"simulationStarted")"));
    EXPECT_FALSE(marker_left());
    // Nothing of the design's own time ran: no report was made.
    EXPECT_EQ(run.out().find("counter at"), std::string::npos) << run.out();
    EXPECT_TRUE(controller(id)->lock("test")->get_reports().empty());
}

TEST_F(LiveSimulation, ATerminatedRunTakesItsAnnouncementWithIt) {
    constexpr tavrin::SimulationId id = 0x1d1;
    auto& run =
        simulate(id, {"-gend_us=1000", "--assert-level=error", "--wait", "--name=lib.tb_counter.all"});
    ASSERT_TRUE(wait_for([&] { return controller(id) != nullptr; }, 20s)) << run.out() << run.err();
    ASSERT_TRUE(marker_left());
    // What a cancelled testbench run does to its simulator.
    run.terminate();
    EXPECT_EQ(run.wait(10s), 128 + SIGTERM) << run.err();
    EXPECT_FALSE(marker_left());
}

// A run that nobody watched at its start runs without a callback per step;
// a later subscription, pause and stop still reach it while it runs.
TEST_F(LiveSimulation, ARunWatchedOnlyLaterIsTrackedPausedAndStoppedWhileItRuns) {
    constexpr tavrin::SimulationId id = 0x201;
    auto& run = simulate(id, {"-gend_us=100000", "--assert-level=error", "--name=lib.tb_counter.all"});
    ASSERT_TRUE(
        wait_for([&] { return broadcast_seen(R"({"kind":"simulationStarted","simulationId":513)"); }, 20s))
        << run.out() << run.err();
    ASSERT_TRUE(wait_for([&] { return status(id).second.physical > 2000 * kNs; }, 20s))
        << run.out() << run.err();

    auto [updates_tx, updates] = quarrow::runtime::unbounded_queue<sim::SimulationUpdate>();
    tavrin::PhysicalTime tracked_from = 0;
    {
        auto c = controller(id)->lock("test");
        c->add_waveform_client(std::move(updates_tx));
        std::vector<tavrin::SignalElementId> elements{{1, 0}};
        for (std::uint32_t e = 0; e < 32; ++e) elements.push_back({2, e});
        tracked_from = c->get_simulation_status().second.physical;
        ASSERT_TRUE(c->track_signals(elements, {}, 7).ok());
    }
    const tavrin::PhysicalTime probe = tracked_from + 1'000'000 * kNs;
    ASSERT_TRUE(wait_for([&] { return status(id).second.physical > probe + 20 * kNs; }, 30s))
        << run.out() << run.err();
    // Counted from the first rising edge at 5 ns, one per 10 ns.
    EXPECT_EQ(count_at(id, probe), (probe / kNs + 5) / 10);

    ASSERT_TRUE(controller(id)->lock("test")->send_to_simulator(tavrin::to_simulator::Pause{}).ok());
    ASSERT_TRUE(
        wait_for([&] { return broadcast_seen(R"({"kind":"simulationPaused","simulationId":513)"); }, 10s));
    wait_for([] { return false; }, 100ms);
    const LogicalTime paused_at = status(id).second;
    wait_for([] { return false; }, 300ms);
    EXPECT_EQ(status(id).second, paused_at);

    ASSERT_TRUE(controller(id)->lock("test")->send_to_simulator(tavrin::to_simulator::Stop{}).ok());
    ASSERT_TRUE(
        wait_for([&] { return broadcast_seen(R"({"kind":"simulationStopped","simulationId":513)"); }, 10s));
    EXPECT_EQ(run.wait(20s), 1) << run.out() << run.err();
    EXPECT_FALSE(marker_left());
}

// A run that runs out of events ends at its last step (the clock's last
// fall), watched or not; the simulator's own time at that end is TIME'HIGH,
// never a time of the design, and must not become the simulation's time. A
// long run that nobody watches ends so too, though its heartbeats saw only
// some of its steps (and none of its last ones).
TEST_F(LiveSimulation, ARunThatEndsByItselfEndsAtItsLastStep) {
    struct Case {
        const char* what;
        tavrin::SimulationId id;
        bool tracked;
        std::uint64_t edges;
    };
    for (const Case& c :
         {Case{"every signal tracked", 0x1e1, true, 10}, Case{"nothing tracked", 0x1e2, false, 10},
          Case{"nothing tracked, a long run", 0x1e3, false, 2'000'000}}) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> tail{fmt::format("-gedges={}", c.edges), "--name=lib.tb_ends.all"};
        if (c.tracked) tail.insert(tail.begin(), "--wait");
        auto& run = simulate(c.id, tail, "tb_ends");
        ASSERT_TRUE(wait_for([&] { return controller(c.id) != nullptr; }, 20s)) << run.out() << run.err();
        if (c.tracked) {
            auto ctl = controller(c.id)->lock("test");
            const std::vector<tavrin::SignalElementId> elements{{1, 0}, {2, 0}};
            ASSERT_TRUE(ctl->track_signals(elements, {}, 7).ok());
            ASSERT_TRUE(ctl->send_to_simulator(tavrin::to_simulator::Run{}).ok());
        }
        const std::string stopped = fmt::format(R"({{"kind":"simulationStopped","simulationId":{})", c.id);
        ASSERT_TRUE(wait_for([&] { return broadcast_seen(stopped); }, 20s)) << run.out() << run.err();
        EXPECT_EQ(run.wait(20s), 0) << run.out() << run.err();
        EXPECT_EQ(status(c.id).second.physical, c.edges * 10 * kNs);
        if (c.tracked) {
            // The clock's last fall is the batch's end, and its values are all there.
            EXPECT_EQ(status(c.id).second, (LogicalTime{100 * kNs, 0}));
            EXPECT_EQ(value_at(c.id, {1, 0}, 95 * kNs), "1");
            EXPECT_EQ(value_at(c.id, {1, 0}, 100 * kNs), "0");
        }
    }
}

// Values are read straight from the simulator where it can be done and
// through the VPI's strings otherwise: both runs store the same values, at the
// same times and deltas, for every kind of net.
TEST_F(LiveSimulation, EveryKindOfNetStoresTheSameValuesReadDirectlyOrAsStrings) {
    ASSERT_NO_FATAL_FAILURE(analyse("tb_types.vhd", kTypesTestbench));

    using Table = std::vector<std::string>;
    auto run_and_read = [&](tavrin::SimulationId id, std::map<std::string, std::optional<std::string>> env) {
        Table table;
        auto& run = simulate(id, {"--wait", "--name=lib.tb_types.all"}, "tb_types", std::move(env));
        EXPECT_TRUE(wait_for([&] { return controller(id) != nullptr; }, 20s)) << run.out() << run.err();
        if (!controller(id)) return table;
        std::vector<tavrin::SignalElementId> elements;
        std::function<void(const tavrin::Module&)> collect = [&](const tavrin::Module& m) {
            for (const tavrin::Signal& signal : m.signals)
                for (std::uint32_t e = 0; e < signal.typ.element_count(); ++e)
                    elements.push_back({signal.id, e});
            for (const tavrin::Module& sub : m.submodules) collect(sub);
        };
        for (const tavrin::Module& m : controller(id)->lock("test")->design_hierarchy().root_modules)
            collect(m);
        {
            auto ctl = controller(id)->lock("test");
            EXPECT_TRUE(ctl->track_signals(elements, {}, 7).ok());
            EXPECT_TRUE(ctl->send_to_simulator(tavrin::to_simulator::Run{}).ok());
        }
        const std::string stopped = fmt::format(R"({{"kind":"simulationStopped","simulationId":{})", id);
        EXPECT_TRUE(wait_for([&] { return broadcast_seen(stopped); }, 20s)) << run.out() << run.err();
        EXPECT_EQ(run.wait(20s), 0) << run.out() << run.err();
        for (const auto& element : elements)
            for (tavrin::PhysicalTime t : {tavrin::PhysicalTime{0}, kNs / 2, kNs, 2 * kNs, 3 * kNs})
                for (tavrin::Delta delta = 0; delta < 4; ++delta)
                    table.push_back(
                        fmt::format("{}[{}] ({} fs, {}): {}", element.signal, element.element, t, delta,
                                    value_at(id, {element.signal, element.element}, LogicalTime{t, delta})));
        return table;
    };
    const Table direct = run_and_read(0x2a1, {});
    const Table strings = run_and_read(0x2a2, {{"NUBRA_VPI_STRING_VALUES", "1"}});
    ASSERT_FALSE(direct.empty());
    EXPECT_EQ(direct, strings);

    // What those values are: s (signal 1) in three deltas at 2 ns, the pulse of g (8), the levels of v (2).
    EXPECT_EQ(value_at(0x2a1, {1, 0}, LogicalTime{kNs, 0}), "W");
    EXPECT_EQ(value_at(0x2a1, {1, 0}, LogicalTime{2 * kNs, 0}), "L");
    EXPECT_EQ(value_at(0x2a1, {1, 0}, LogicalTime{2 * kNs, 1}), "H");
    EXPECT_EQ(value_at(0x2a1, {1, 0}, LogicalTime{2 * kNs, 2}), "-");
    EXPECT_EQ(value_at(0x2a1, {8, 0}, LogicalTime{2 * kNs, 1}), "1");
    EXPECT_EQ(value_at(0x2a1, {8, 0}, LogicalTime{2 * kNs, 2}), "0");
    std::string v_at_1ns;
    for (std::uint32_t e = 0; e < 4; ++e) v_at_1ns += value_at(0x2a1, {2, e}, kNs);
    EXPECT_EQ(v_at_1ns, "ZWLH");
    // The integer i (5) and the enumeration e (6, its position).
    EXPECT_EQ(value_at(0x2a1, {5, 0}, kNs), "-5");
    EXPECT_EQ(value_at(0x2a1, {5, 0}, 2 * kNs), "2147483647");
    EXPECT_EQ(value_at(0x2a1, {5, 0}, 3 * kNs), "-2147483648");
    EXPECT_EQ(value_at(0x2a1, {6, 0}, 2 * kNs), "2");
}

// Changes in thousands of delta cycles of one time step reach the store with
// every delta in its place, though the plug-in hands them over in several
// batches within that step.
TEST_F(LiveSimulation, ABurstOfDeltaCyclesInOneStepKeepsEveryDeltaInItsPlace) {
    ASSERT_NO_FATAL_FAILURE(analyse("tb_burst.vhd", kBurstTestbench));

    constexpr tavrin::SimulationId id = 0x2b1;
    auto& run = simulate(id, {"--stop-delta=20000", "--wait", "--name=lib.tb_burst.all"}, "tb_burst");
    ASSERT_TRUE(wait_for([&] { return controller(id) != nullptr; }, 20s)) << run.out() << run.err();
    {
        auto c = controller(id)->lock("test");
        std::vector<tavrin::SignalElementId> elements;
        for (std::uint32_t e = 0; e < 64; ++e) elements.push_back({1, e});
        elements.push_back({2, 0});
        ASSERT_TRUE(c->track_signals(elements, {}, 7).ok());
        ASSERT_TRUE(c->send_to_simulator(tavrin::to_simulator::Run{}).ok());
    }
    ASSERT_TRUE(
        wait_for([&] { return broadcast_seen(R"({"kind":"simulationStopped","simulationId":689)"); }, 30s))
        << run.out() << run.err();
    EXPECT_EQ(run.wait(20s), 0) << run.out() << run.err();
    EXPECT_EQ(status(id).second, (LogicalTime{2 * kNs, 0}));

    // The i-th toggle is the i-th delta of 1 ns (from 0): k = i + 1 there, and
    // the vector is inverted after an odd number of toggles. Element 0 is its
    // leftmost bit.
    constexpr std::uint64_t kPattern = 0x0123456789ABCDEF;
    auto bit = [](std::uint64_t v, std::uint32_t element) { return (v >> (63 - element)) & 1 ? "1" : "0"; };
    for (std::uint64_t d = 0; d < 12000; d += d < 100 || d > 11900 ? 1 : 37) {
        SCOPED_TRACE(d);
        const LogicalTime at{kNs, d};
        ASSERT_EQ(value_at(id, {2, 0}, at), std::to_string(d + 1));
        const std::uint64_t v = d % 2 == 0 ? ~kPattern : kPattern;
        const bool every_element = d < 3 || d == 5000 || d == 11999;
        for (std::uint32_t e = 0; e < 64; e += every_element ? 1 : 21)
            ASSERT_EQ(value_at(id, {1, e}, at), bit(v, e)) << "element " << e;
    }
    EXPECT_EQ(value_at(id, {1, 62}, LogicalTime{2 * kNs, 0}), "0");
    EXPECT_EQ(value_at(id, {1, 63}, LogicalTime{2 * kNs, 0}), "1");
    EXPECT_EQ(value_at(id, {1, 0}, LogicalTime{2 * kNs, 0}), "0");
}

// A run that the server started is seen even when it is over within
// milliseconds: it waits until the server has connected.
TEST_F(LiveSimulation, AShortRunThatTheServerStartedIsSeenFromItsStart) {
    constexpr tavrin::SimulationId id = 0x1f1;
    auto& run = simulate(id, {"-gedges=2", "--name=lib.tb_ends.all"}, "tb_ends");
    ASSERT_TRUE(
        wait_for([&] { return broadcast_seen(R"({"kind":"simulationStopped","simulationId":497})"); }, 20s))
        << run.out() << run.err();
    EXPECT_EQ(run.wait(20s), 0) << run.out() << run.err();
    EXPECT_TRUE(
        broadcast_seen(R"({"kind":"gotDesignHierarchy","simulationId":497,"name":"lib.tb_ends.all")"));
    EXPECT_TRUE(broadcast_seen(R"({"kind":"simulationStarted","simulationId":497)"));
    auto reports = controller(id)->lock("test")->get_reports();
    ASSERT_EQ(reports.size(), 1u) << run.out();
    EXPECT_EQ(reports[0].message, "started");
    EXPECT_EQ(status(id).second.physical, 20 * kNs);
    EXPECT_FALSE(marker_left());
}

// The wait for a server is bounded, and only runs that the server started
// (they carry --name=) wait at all: a run by hand goes at once. Neither run
// here has a server to find.
TEST_F(LiveSimulation, OnlyARunThatTheServerStartedWaitsForItAndOnlySoLong) {
    struct Case {
        const char* what;
        std::vector<std::string> tail;
        std::string bound_ms;
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds at_most;
    };
    const std::vector<Case> cases{
        {"started by the server", {"--name=lib.tb_ends.all"}, "700", 700ms, 60s},
        {"by hand", {}, "60000", 0ms, 30s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto lonely = tmp.path() / "no-server";
        std::filesystem::create_directories(lonely);
        std::vector<std::string> args{"-r", "--std=08", "--work=lib", "--workdir=" + workdir().string(),
                                      "tb_ends"};
        args.insert(args.end(), c.tail.begin(), c.tail.end());
        const auto start = std::chrono::steady_clock::now();
        ChildProcess run(nubra_ghdl(), args,
                         {{"TMPDIR", lonely.string()}, {"NUBRA_GHDL_SERVER_WAIT_MS", c.bound_ms}});
        ASSERT_EQ(run.wait(c.at_most), 0) << run.out() << run.err();
        EXPECT_GE(std::chrono::steady_clock::now() - start, c.at_least);
        EXPECT_NE(run.out().find("(report note): started"), std::string::npos) << run.out();
    }
}

// The real server and a stand-in front end on the control channel.
TEST(LiveSimulationServer, TheControlChannelSeesStartsAndStopsARunOfTheSimulatorExecutable) {
    ASSERT_TRUE(quarrow::testing::wait_port_closed(15108, 30s))
        << "a server from another test is still running";
    quarrow::testing::TempDir tmp;
    const auto source = tmp.path() / "tb_counter.vhd";
    std::ofstream(source) << kCounterTestbench;
    const std::string workdir = "--workdir=" + (tmp.path() / "lib").string();
    ChildProcess analyse(nubra_ghdl(), {"-a", "--std=08", "--work=lib", workdir, source.string()});
    ASSERT_EQ(analyse.wait(60s), 0) << analyse.out() << analyse.err();

    ChildProcess server(quarrow::testing::quarrow_binary(), {},
                        {{"TMPDIR", tmp.path().string()},
                         {"NUBRA_QUARROW_IDLE_TIME", "30"},
                         {"NUBRA_QUARROW_LOG_LEVEL", "warn"},
                         {"NUBRA_QUARROW_LOG_OTLP", std::nullopt},
                         {"NO_COLOR", "1"}});
    ASSERT_TRUE(server.wait_for_stdout_line(20s)) << server.err();
    ChildProcess observer(quarrow::testing::frontend_client_binary(), {"--wait-ms", "30000"});
    ChildProcess run(nubra_ghdl(),
                     {"-r", "--std=08", "--work=lib", workdir, "tb_counter", "-gend_us=100000",
                      "--assert-level=error", "--wait", "--name=lib.tb_counter.all"},
                     {{"TMPDIR", tmp.path().string()}, {"NUBRA_VPI_ID", "2d1"}});
    auto seen = [&](const std::string& text, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (observer.out().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            observer.pump(10ms);
            run.pump(1ms);
            server.pump(1ms);
        }
        return true;
    };
    ASSERT_TRUE(seen(R"({"kind":"gotDesignHierarchy","simulationId":721,"name":"lib.tb_counter.all",)", 20s))
        << observer.out() << run.err() << server.err();
    EXPECT_NE(
        observer.out().find(
            R"("rootModules":[{"name":"tb_counter","kind":{"DesignEntity":{"entity":"tb_counter","architecture":"sim"}})"),
        std::string::npos)
        << observer.out();

    ChildProcess starter(quarrow::testing::frontend_client_binary(),
                         {"--wait-ms", "300", "--send", R"({"kind":"startSimulation","simulationId":721})"});
    EXPECT_EQ(starter.wait(20s), 0) << starter.err();
    ASSERT_TRUE(seen(R"({"kind":"simulationStarted","simulationId":721)", 10s)) << observer.out();
    // The reports of the first 200 ns reach the server's store (the greeting
    // with the hierarchy comes first).
    std::string answer;
    for (int attempt = 0; attempt < 50 && answer.find("counter is not zero") == std::string::npos;
         ++attempt) {
        ChildProcess asker(quarrow::testing::frontend_client_binary(),
                           {"--messages", "2", "--wait-ms", "5000", "--send",
                            R"({"kind":"getReports","simulationId":721})"});
        asker.wait(10s);
        answer = asker.out();
        observer.pump(100ms);
    }
    EXPECT_NE(
        answer.find(
            R"({"time":{"physical":"100000000","delta":"0"},"message":"counter at 10","severity":"note")"),
        std::string::npos)
        << answer;

    ChildProcess stopper(quarrow::testing::frontend_client_binary(),
                         {"--wait-ms", "300", "--send", R"({"kind":"stopSimulation","simulationId":721})"});
    EXPECT_EQ(stopper.wait(20s), 0) << stopper.err();
    ASSERT_TRUE(seen(R"({"kind":"simulationStopped","simulationId":721})", 10s)) << observer.out();
    EXPECT_EQ(run.wait(20s), 1) << run.err();  // stopped before its test ended
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path() / "tavrin", ec))
        ADD_FAILURE() << "announcement left behind: " << entry.path();
    server.terminate();
    server.wait(10s);
}

// --- the plug-in's readers of GHDL's output and values -----------------------

TEST(VpiPluginParsing, ReportLinesGiveTimeSeverityPlaceAndText) {
    struct Case {
        std::string line;
        bool parsed;
        tavrin::PhysicalTime time;
        Severity severity;
        std::string file;
        std::uint32_t line_no;
        std::uint32_t column;
        std::string message;
    };
    const std::vector<Case> cases{
        {"tb.vhd:22:21:@42ns:(report note): hello note\n", true, 42 * kNs, Severity::Note, "tb.vhd", 22, 21,
         "hello note"},
        {"/w/a:b/tb.vhd:7:3:@1500ps:(report warning): x: y", true, 1'500'000, Severity::Warning,
         "/w/a:b/tb.vhd", 7, 3, "x: y"},
        {"t.vhd:1:2:@0ms:(assertion error): boom", true, 0, Severity::Error, "t.vhd", 1, 2, "boom"},
        {"t.vhd:1:2:@3sec:(assertion failure): ", true, 3'000'000'000'000'000, Severity::Failure, "t.vhd", 1,
         2, ""},
        {"t.vhd:1:2:@3sec:(report fatal): no such severity", false, 0, Severity::Note, "", 0, 0, ""},
        {"t.vhd:1:2:@3parsecs:(report note): bad unit", false, 0, Severity::Note, "", 0, 0, ""},
        {"t.vhd:x:2:@3ns:(report note): bad line", false, 0, Severity::Note, "", 0, 0, ""},
        {"simulation finished @82ns", false, 0, Severity::Note, "", 0, 0, ""},
        {"/usr/bin/ghdl-mcode:error: simulation failed", false, 0, Severity::Note, "", 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = nubra_vpi::parse_report_line(c.line);
        ASSERT_EQ(r.has_value(), c.parsed);
        if (!r) continue;
        EXPECT_EQ(r->time, (LogicalTime{c.time, 0}));
        EXPECT_EQ(r->severity, c.severity);
        EXPECT_EQ(r->file, c.file);
        EXPECT_EQ(r->line, c.line_no);
        EXPECT_EQ(r->column, c.column);
        EXPECT_EQ(r->message, c.message);
    }
    EXPECT_EQ(nubra_vpi::time_in_fs("18446744073709551615fs"), 18446744073709551615ULL);
    EXPECT_EQ(nubra_vpi::time_in_fs("18446744073709551615ps"), std::nullopt);
}

TEST(VpiPluginParsing, TheElaboratedTreeNamesEveryInstancesUnit) {
    nubra_vpi::DesignTree tree;
    const std::vector<std::string> lines{"tb [entity]",
                                         "`-sim [arch]",
                                         "  +-u1 [instance]",
                                         "  | `-sub [entity]",
                                         "  |   `-rtl [arch]",
                                         "  |     `-inner [instance]",
                                         "  |       `-leaf [entity]",
                                         "  |         `-a [arch]",
                                         "  `-u2 [instance]",
                                         "    `-sub [entity]",
                                         "      `-rtl [arch]",
                                         "std.standard [package]"};
    for (const auto& l : lines) EXPECT_TRUE(tree.add_line(l + "\n")) << l;
    struct Case {
        std::string path, entity, architecture;
    };
    for (const Case& c : std::vector<Case>{
             {"", "tb", "sim"}, {"u1", "sub", "rtl"}, {"u1.inner", "leaf", "a"}, {"u2", "sub", "rtl"}}) {
        const auto* unit = tree.unit_of(c.path);
        ASSERT_NE(unit, nullptr) << c.path;
        EXPECT_EQ(unit->entity, c.entity) << c.path;
        EXPECT_EQ(unit->architecture, c.architecture) << c.path;
    }
    EXPECT_EQ(tree.unit_of("inner"), nullptr);
    // Lines of the design's own output are not tree lines.
    for (std::string l :
         {"hello world", "tb.vhd:1:1:@0ms:(report note): x [y]", "      `-deep [instance]", ""})
        EXPECT_FALSE(tree.add_line(l)) << l;
}

TEST(VpiPluginParsing, NetsMapOntoProtocolTypesAndValues) {
    using nubra_vpi::element_value;
    using nubra_vpi::signal_type_of;
    EXPECT_TRUE(std::holds_alternative<SignalType::Logic>(signal_type_of(1, false).v));
    const auto vec = signal_type_of(4, true);
    ASSERT_TRUE(std::holds_alternative<SignalType::Array>(vec.v));
    EXPECT_EQ(vec.element_count(), 4u);
    EXPECT_EQ(std::get<SignalType::Integer>(signal_type_of(32, false).v).min, INT32_MIN);
    EXPECT_EQ(std::get<SignalType::Integer>(signal_type_of(64, false).v).max, INT64_MAX);
    EXPECT_EQ(std::get<SignalType::Integer>(signal_type_of(8, false).v).max, 255);  // an enumeration
    EXPECT_TRUE(std::holds_alternative<SignalType::Unsupported>(signal_type_of(0, false).v));

    struct Case {
        SignalType type;
        std::string bits;
        std::uint32_t element;
        std::optional<std::uint64_t> value;
    };
    const std::vector<Case> cases{
        {signal_type_of(1, false), "U", 0, 0},
        {signal_type_of(1, false), "1", 0, 3},
        {signal_type_of(1, false), "h", 0, 7},
        {signal_type_of(1, false), "?", 0, std::nullopt},
        {vec, "01ZX", 0, 2},  // element 0 is the leftmost
        {vec, "01ZX", 2, 4},
        {vec, "01ZX", 3, 1},
        {vec, "01ZX", 4, std::nullopt},
        {vec, "01Z", 0, std::nullopt},                                            // a value of another width
        {signal_type_of(32, false), std::string(31, '1') + "0", 0, 0xFFFFFFFEu},  // -2 in its low 32 bits
        {signal_type_of(8, false), "00000101", 0, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits + " element " + std::to_string(c.element));
        EXPECT_EQ(element_value(c.type, c.bits, c.element), c.value);
    }
}

// A batch's flat change log becomes one event list per element: elements in
// slot order, each element's changes in the order they were recorded (a
// change of another slot in between must not reorder them), and changes of a
// slot the table does not know are left out.
TEST(VpiPluginBatches, ChangesAreGroupedPerElementInTheirOrder) {
    nubra_vpi::RawBatch batch;
    batch.time_range = {{10, 0}, {30, 2}};
    batch.slots = std::make_shared<const std::vector<tavrin::SignalElementId>>(
        std::vector<tavrin::SignalElementId>{{4, 0}, {2, 7}, {9, 0}});
    batch.changes = {{1, 0, 10, 3}, {0, 0, 10, 2}, {1, 1, 10, 2},
                     {5, 0, 20, 1}, {1, 0, 20, 3}, {0, 2, 30, 3}};
    batch.reports.push_back({{20, 0}, "half way", Severity::Note, "tb.vhd", 3, 1});
    tavrin::from_simulator::EventsUpdate out;
    out.events.push_back({{99, 9}, 99});  // storage of an earlier batch is reused, not appended to
    nubra_vpi::build_events_update(batch, out);

    EXPECT_EQ(out.time_range, batch.time_range);
    EXPECT_EQ(out.reports, batch.reports);
    ASSERT_EQ(out.signals.size(), 2u);
    EXPECT_EQ(out.signals[0].element_id, (tavrin::SignalElementId{4, 0}));
    EXPECT_EQ(out.signals[1].element_id, (tavrin::SignalElementId{2, 7}));
    using E = tavrin::from_simulator::Event;
    const std::vector<E> first(out.events_of(out.signals[0]).begin(), out.events_of(out.signals[0]).end());
    const std::vector<E> second(out.events_of(out.signals[1]).begin(), out.events_of(out.signals[1]).end());
    EXPECT_EQ(first, (std::vector<E>{{{10, 0}, 2}, {{30, 2}, 3}}));
    EXPECT_EQ(second, (std::vector<E>{{{10, 0}, 3}, {{10, 1}, 2}, {{20, 0}, 3}}));
    EXPECT_EQ(out.events.size(), 5u);
}

}  // namespace
