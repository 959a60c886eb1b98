// Live and batch simulations measured from outside, side by side with GHDL
// run by hand:
// - BM_MixedDesign: a design with a 1 ns clock, a 32-bit counter, a gray code,
//   an LFSR, an accumulator, an integer and a flag, 100 us simulated, run by
//   GHDL alone, writing FST, writing VCD, and live through bin/nubra-ghdl
//   --wait with the real server and a waveform client subscribed to every
//   signal (the time the run is held before its start is left out);
// - BM_ClockCounter: a clock and a counter over 2,000,000 cycles by `ghdl -r`,
//   with the plug-in loaded and no server, and through bin/nubra-ghdl by hand;
// - BM_BatchTestcase: a testcase looping on a clock, by `ghdl -r` by hand and
//   run by the server without GUI mode and nobody watching (from the end of
//   its compile stage to the written results);
// - BM_GhdlAlone / BM_LiveEventsIntoStore: value changes per second from the
//   plug-in into the event store, with the simulator link in process.
// Needs the build's quarrow, bin/nubra-ghdl, lib/nubra_vpi.so and
// tools/frontend_client, and Debian's GHDL. The server uses the fixed ports:
// run it in a network namespace of its own, for example
//   unshare -n sh -c 'ip link set lo up && bench/live_bench --benchmark_enable_random_interleaving=true
//   --benchmark_repetitions=5'
// and compare the medians (real time; the counters give the CPU seconds).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <sys/resource.h>

#include "live_support.hpp"
#include "runtime/runtime.hpp"
#include "shared/control_clients.hpp"
#include "shared/simulations.hpp"
#include "simulation/controller.hpp"
#include "simulation/layer_tree/column_memory.hpp"
#include "simulator/discovery.hpp"
#include "support/child_process.hpp"
#include "tb_manager/tb_manager.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A 1 ns clock period and a 32-bit counter; ends by itself after `end_us`.
constexpr const char* kDesign = R"(library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
entity fast_counter is
  generic (end_us : natural := 100);
end entity;
architecture sim of fast_counter is
  signal clk : std_logic := '0';
  signal count : unsigned(31 downto 0) := (others => '0');
begin
  clk <= not clk after 500 ps;
  process (clk) begin
    if rising_edge(clk) then count <= count + 1; end if;
  end process;
  process begin
    wait for end_us * 1 us;
    std.env.finish;
  end process;
end architecture;
)";

// The mixed design: a 1 ns clock, a 32-bit counter, its gray code, an LFSR, an
// accumulator, an integer and a flag. Every signal changes on the clock; the
// clock stops after `end_us`, so the run ends by itself.
constexpr const char* kMixedDesign = R"(library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
entity live_design is
  generic (end_us : natural := 100);
end entity;
architecture sim of live_design is
  signal clk : std_logic := '0';
  signal done : boolean := false;
  signal count : unsigned(31 downto 0) := (others => '0');
  signal gray : std_logic_vector(31 downto 0) := (others => '0');
  signal lfsr : std_logic_vector(31 downto 0) := x"00000001";
  signal acc : unsigned(31 downto 0) := (others => '0');
  signal n : integer := 0;
  signal flag : std_logic := '0';
begin
  clk <= not clk after 500 ps when not done;
  done <= true after end_us * 1 us;
  process (clk) begin
    if rising_edge(clk) then
      count <= count + 1;
      gray <= std_logic_vector(count xor shift_right(count, 1));
      lfsr <= lfsr(30 downto 0) & (lfsr(31) xor lfsr(21) xor lfsr(1) xor lfsr(0));
      acc <= acc + unsigned(lfsr);
      n <= (n + 7) mod 1000;
      if n = 0 then flag <= not flag; end if;
    end if;
  end process;
end architecture;
)";

// The build folder: this program sits in its bench/ folder.
std::string binary_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path().string(); }

struct Workspace {
    fs::path root;
    Workspace() {
        root = fs::temp_directory_path() / fmt::format("quarrow-live-bench-{}", ::getpid());
        fs::create_directories(root);
        std::ofstream(root / "fast_counter.vhd") << kDesign;
        std::ofstream(root / "live_design.vhd") << kMixedDesign;
        for (const char* file : {"fast_counter.vhd", "live_design.vhd"}) {
            if (run({binary_dir() + "/bin/nubra-ghdl", "-a", "--std=08", "--work=lib", workdir(),
                     (root / file).string()},
                    {}) != 0)
                throw std::runtime_error("analysis failed");
        }
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string workdir() const { return "--workdir=" + (root / "lib").string(); }

    static pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            if (!env.contains(kv.substr(0, kv.find('=')))) env_text.push_back(kv);
        }
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
        return pid;
    }
    static int run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        pid_t pid = spawn(args, env);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

// Value changes of the clock and the counter's bits over `end_us`, with the
// first value of each of the 33 elements: the clock toggles every 500 ps; n
// increments flip 2n - popcount(n) bits.
std::uint64_t expected_events(std::uint64_t end_us) {
    const std::uint64_t toggles = end_us * 2000;
    const std::uint64_t increments = (toggles + 1) / 2;
    return 33 + toggles + 2 * increments - static_cast<std::uint64_t>(std::popcount(increments));
}

// GHDL alone: the whole run of the simulation, without the plug-in.
void BM_GhdlAlone(benchmark::State& state) {
    const auto end_us = static_cast<std::uint64_t>(state.range(0));
    auto& w = workspace();
    for (auto _ : state) {
        int rc = Workspace::run({"/usr/bin/ghdl", "-r", "--std=08", "--work=lib", w.workdir(), "fast_counter",
                                 fmt::format("-gend_us={}", end_us)},
                                {});
        if (rc != 0) state.SkipWithError("ghdl failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * expected_events(end_us)));
}
BENCHMARK(BM_GhdlAlone)->Arg(200)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Starts `unit` through nubra-ghdl with the plug-in and waits until the
// server has installed it; none (the run ended) when it does not appear.
quarrow::simulation::SharedSimulationController start_live_run(const quarrow::shared::Context& tb,
                                                               const fs::path& tmp, tavrin::SimulationId id,
                                                               const std::string& unit, std::uint64_t end_us,
                                                               pid_t& pid) {
    auto& w = workspace();
    pid =
        Workspace::spawn({binary_dir() + "/bin/nubra-ghdl", "-r", "--std=08", "--work=lib", w.workdir(), unit,
                          fmt::format("-gend_us={}", end_us), "--wait", "--name=lib." + unit + ".all"},
                         {{"TMPDIR", tmp.string()}, {"NUBRA_VPI_ID", fmt::format("{:x}", id)}});
    quarrow::simulation::SharedSimulationController c;
    for (int i = 0; i < 20000 && !c; ++i) {
        c = quarrow::shared::find_simulation(*tb.simulations, id, "bench");
        if (!c) std::this_thread::sleep_for(1ms);
    }
    if (!c) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return c;
}

// The same run through nubra-ghdl with the plug-in, from the start command to
// the stopped notice, with the clock and every counter bit tracked
// (argument 1) or nothing tracked (0: the plug-in's own cost).
void BM_LiveEventsIntoStore(benchmark::State& state) {
    const auto end_us = static_cast<std::uint64_t>(state.range(0));
    const bool tracked = state.range(1) != 0;
    auto& w = workspace();
    auto runtime = quarrow::runtime::Runtime::build(4).value();
    auto tb = quarrow::tb_manager::TbManager::create(runtime->executor());
    const fs::path tmp = w.root / "tmp";
    auto discovery = quarrow::simulator::start_discovery(tb, tmp / "tavrin", 5s);
    std::uint64_t stored = 0;
    tavrin::SimulationId id = 0x100;
    for (auto _ : state) {
        ++id;
        pid_t pid = -1;
        auto c = start_live_run(tb, tmp, id, "fast_counter", end_us, pid);
        if (!c) {
            state.SkipWithError("the run did not appear");
            break;
        }
        auto [updates_tx, updates] =
            quarrow::runtime::unbounded_queue<quarrow::simulation::SimulationUpdate>();
        {
            auto locked = c->lock("bench");
            std::vector<tavrin::SignalElementId> elements;
            if (tracked) {
                elements.push_back({1, 0});
                for (std::uint32_t e = 0; e < 32; ++e) elements.push_back({2, e});
            }
            (void)locked->track_signals(elements, {}, 1);
        }
        const auto start = std::chrono::steady_clock::now();
        (void)c->lock("bench")->send_to_simulator(tavrin::to_simulator::Run{});
        while (c->lock("bench")->get_simulation_status().first !=
               quarrow::simulation::SimulationStatus::Stopped)
            std::this_thread::sleep_for(200us);
        const auto stop = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
        ::waitpid(pid, nullptr, 0);
        if (tracked) stored = bench_support::stored_element_events(c);
    }
    discovery->stop();
    runtime->shutdown();
    if (tracked) {
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * expected_events(end_us)));
        state.counters["stored_events"] = static_cast<double>(stored);
        state.counters["expected_events"] = static_cast<double>(expected_events(end_us));
    }
}
BENCHMARK(BM_LiveEventsIntoStore)
    ->Args({200, 1})
    ->Args({200, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// --- the mixed design, the clock counter and the batch testcase -------------

constexpr const char* kMixedSignals = "1,2,3,4,5,6,7,8";

constexpr const char* kClockCounter = R"(library ieee;
use ieee.std_logic_1164.all;
entity clock_counter is
  generic (cycles : natural := 2000000);
end entity;
architecture sim of clock_counter is
  signal clk : std_logic := '0';
  signal count : natural := 0;
begin
  clk <= not clk after 5 ns when count < cycles;
  process (clk) begin
    if rising_edge(clk) then count <= count + 1; end if;
  end process;
end architecture;
)";

// A testbench looping on a clock, as a regression suite has many.
constexpr const char* kBatchTestbench = R"(library ieee;
use ieee.std_logic_1164.all;
library vunit_lib;
context vunit_lib.vunit_context;
entity tb_batch is
  generic (runner_cfg : string := runner_cfg_default; cycles : natural := 8000000);
end entity;
architecture sim of tb_batch is
  signal clk : std_logic := '0';
  signal done : boolean := false;
  signal count : natural := 0;
begin
  clk <= not clk after 5 ns when not done;
  process (clk) begin
    if rising_edge(clk) then count <= count + 1; end if;
  end process;
  main : process
  begin
    test_runner_setup(runner, runner_cfg);
    while test_suite loop
      if run("counts") then
        wait until count = cycles;
      end if;
    end loop;
    done <= true;
    test_runner_cleanup(runner);
  end process;
end architecture;
)";

using quarrow::testing::ChildProcess;

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// A process with its output discarded, waited for without polling.
struct Run {
    pid_t pid = -1;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    int status = -1;
    double cpu = 0;

    Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
        : pid(Workspace::spawn(args, env)) {}
    ~Run() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Wall seconds from the start to the end.
    double wait() {
        int st = 0;
        rusage usage{};
        ::wait4(pid, &st, 0, &usage);
        pid = -1;
        const double wall = seconds_between(started, std::chrono::steady_clock::now());
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        return wall;
    }
};

// CPU seconds a running process has used so far.
double cpu_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The real server with a temporary directory of its own, a control client
// that watches it, and the workspaces its runs use.
struct ServerSide {
    quarrow::testing::TempDir tmp;
    std::unique_ptr<ChildProcess> server;
    std::unique_ptr<ChildProcess> observer;
    std::string why;
    fs::path batch_root;

    ServerSide() {
        server = quarrow::testing::start_own_server(tmp, "600", "warn", why);
        if (!server) return;
        observer = std::make_unique<ChildProcess>(frontend_client(),
                                                  std::vector<std::string>{"--wait-ms", "3600000"});
        for (const auto& [name, text] :
             {std::pair{"live_design.vhd", kMixedDesign}, {"clock_counter.vhd", kClockCounter}})
            std::ofstream(tmp.path() / name) << text;
        if (Workspace::run(
                {nubra_ghdl(), "-a", "--std=08", "--work=lib", workdir(),
                 (tmp.path() / "live_design.vhd").string(), (tmp.path() / "clock_counter.vhd").string()},
                {}) != 0) {
            why = "analysis failed";
            server.reset();
            return;
        }
        batch_root = tmp.path() / "batch";
        fs::create_directories(batch_root / "lib_batch");
        std::ofstream(batch_root / "lib_batch" / "tb_batch.vhd") << kBatchTestbench;
        std::ofstream(batch_root / "testbenches.toml")
            << "options = []\n\n[libraries.lib_batch]\nfiles = [\"lib_batch/tb_batch.vhd\"]\n";
        send(request("compileTestbenches"));
        if (!seen(
                [&](const std::string& out) {
                    return out.find(R"("kind":"testbenchCompileFinished")") != std::string::npos;
                },
                120s)) {
            why = "the batch workspace did not compile";
            server.reset();
        }
    }

    static std::string nubra_ghdl() { return binary_dir() + "/bin/nubra-ghdl"; }
    static std::string frontend_client() { return binary_dir() + "/tools/frontend_client/frontend_client"; }
    std::string workdir() const { return "--workdir=" + (tmp.path() / "lib").string(); }

    std::string request(const std::string& kind, const std::string& extra = "") const {
        return R"({"kind":")" + kind + R"(","workspaceRoot":")" + batch_root.string() +
               R"(","configPath":")" + (batch_root / "testbenches.toml").string() + "\"" + extra + "}";
    }
    void send(const std::string& message) const {
        Workspace::run({frontend_client(), "--quiet", "--wait-ms", "50", "--send", message}, {});
    }
    // Waits until the observer's output satisfies `done`, reading it meanwhile.
    template <typename Done>
    bool seen(Done done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done(observer->out())) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            observer->pump(1ms);
        }
        return true;
    }
    std::map<std::string, std::string> sim_env(tavrin::SimulationId id) const {
        return {{"TMPDIR", tmp.path().string()}, {"NUBRA_VPI_ID", fmt::format("{:x}", id)}};
    }
};

ServerSide* server_side(benchmark::State& state) {
    static ServerSide side;
    if (!side.server) {
        state.SkipWithError(("no server: " + side.why).c_str());
        return nullptr;
    }
    return &side;
}

enum MixedRun { kAlone, kFst, kVcd, kLive };

void BM_MixedDesign(benchmark::State& state) {
    auto* side = server_side(state);
    if (!side) return;
    const auto mode = static_cast<MixedRun>(state.range(0));
    static tavrin::SimulationId id = 0x28000;
    double ghdl_cpu = 0, server_cpu = 0;
    for (auto _ : state) {
        std::vector<std::string> args{"/usr/bin/ghdl", "-r",         "--std=08", "--work=lib",
                                      side->workdir(), "live_design"};
        if (mode == kFst) args.push_back("--fst=" + (side->tmp.path() / "live.fst").string());
        if (mode == kVcd) args.push_back("--vcd=" + (side->tmp.path() / "live.vcd").string());
        if (mode != kLive) {
            Run run(args, {});
            state.SetIterationTime(run.wait());
            ghdl_cpu += run.cpu;
            if (run.status != 0) state.SkipWithError("ghdl failed");
            continue;
        }
        ++id;
        args[0] = ServerSide::nubra_ghdl();
        args.push_back("--wait");
        args.push_back("--name=lib.live_design.all");
        Run run(args, side->sim_env(id));
        const std::string announced = fmt::format(R"({{"kind":"gotDesignHierarchy","simulationId":{},)", id);
        if (!side->seen([&](const std::string& out) { return out.find(announced) != std::string::npos; },
                        60s)) {
            state.SkipWithError("the run was not announced");
            break;
        }
        const auto held_from = std::chrono::steady_clock::now();
        Run viewer({ServerSide::frontend_client(), "--waveform", "--quiet", "--attach", std::to_string(id),
                    "--subscribe", kMixedSignals, "--section", "0,1000000,1000"},
                   {});
        // Time for the subscription to reach the simulator (the run is held meanwhile).
        std::this_thread::sleep_for(500ms);
        const double server_before = cpu_of(side->server->pid());
        const auto held_until = std::chrono::steady_clock::now();
        Run starter({ServerSide::frontend_client(), "--quiet", "--wait-ms", "50", "--send",
                     fmt::format(R"({{"kind":"startSimulation","simulationId":{}}})", id)},
                    {});
        const double wall = run.wait();
        server_cpu += cpu_of(side->server->pid()) - server_before;
        ghdl_cpu += run.cpu;
        starter.wait();
        state.SetIterationTime(wall - seconds_between(held_from, held_until));
        state.counters["run_s"] =
            benchmark::Counter(seconds_between(held_until, std::chrono::steady_clock::now()),
                               benchmark::Counter::kAvgIterations);
        if (run.status != 0) state.SkipWithError("the live run failed");
    }
    state.counters["ghdl_cpu_s"] = benchmark::Counter(ghdl_cpu, benchmark::Counter::kAvgIterations);
    if (mode == kLive)
        state.counters["server_cpu_s"] = benchmark::Counter(server_cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MixedDesign)
    ->ArgName("alone0_fst1_vcd2_live3")
    ->DenseRange(kAlone, kLive)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

enum CounterRun { kGhdl, kGhdlWithPlugin, kSimulatorByHand };

void BM_ClockCounter(benchmark::State& state) {
    auto* side = server_side(state);
    if (!side) return;
    const auto mode = static_cast<CounterRun>(state.range(0));
    // An announcement directory no server watches.
    const fs::path lonely = side->tmp.path() / "no-server";
    fs::create_directories(lonely);
    double cpu = 0;
    for (auto _ : state) {
        std::vector<std::string> args{"/usr/bin/ghdl", "-r",           "--std=08", "--work=lib",
                                      side->workdir(), "clock_counter"};
        std::map<std::string, std::string> env{{"TMPDIR", lonely.string()}};
        if (mode == kGhdlWithPlugin) {
            // The plug-in nubra-ghdl would load (NUBRA_GHDL_VPI names another, to compare builds).
            const char* named = std::getenv("NUBRA_GHDL_VPI");
            args.push_back("--vpi=" +
                           (named && *named ? std::string(named) : binary_dir() + "/lib/nubra_vpi.so"));
            env["LD_LIBRARY_PATH"] = "/usr/lib/ghdl/mcode";
        }
        if (mode == kSimulatorByHand) args[0] = ServerSide::nubra_ghdl();
        Run run(args, env);
        state.SetIterationTime(run.wait());
        cpu += run.cpu;
        if (run.status != 0) state.SkipWithError("the run failed");
    }
    state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ClockCounter)
    ->ArgName("ghdl0_plugin1_nubraghdl2")
    ->DenseRange(kGhdl, kSimulatorByHand)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

enum BatchRun { kByHand, kByServer };

void BM_BatchTestcase(benchmark::State& state) {
    auto* side = server_side(state);
    if (!side) return;
    const auto mode = static_cast<BatchRun>(state.range(0));
    const fs::path libraries = side->batch_root / "vunit_out" / "nubra-ghdl" / "libraries";
    const fs::path results = side->batch_root / "vunit_out" / "test_output" / "results.txt";
    for (auto _ : state) {
        if (mode == kByHand) {
            // The command line the server's runs get from VUnit, by hand.
            Run run({"/usr/bin/ghdl", "-r", "--std=08", "--work=lib_batch",
                     "--workdir=" + (libraries / "lib_batch").string(),
                     "-P" + (libraries / "vunit_lib").string(), "-P" + (libraries / "lib_batch").string(),
                     "tb_batch", "-grunner_cfg=counts", "--assert-level=error"},
                    {});
            state.SetIterationTime(run.wait());
            if (run.status != 0) state.SkipWithError("the testcase failed");
            continue;
        }
        std::error_code ec;
        fs::remove(results, ec);
        const std::size_t seen_before = side->observer->out().size();
        side->send(
            side->request("simulateTestbenches",
                          R"(,"simulations":[{"pattern":"lib_batch.tb_batch.counts","guiMode":false}])"));
        if (!side->seen(
                [&](const std::string& out) {
                    return out.find(R"("kind":"testbenchCompileFinished")", seen_before) != std::string::npos;
                },
                120s)) {
            state.SkipWithError("the compile stage did not finish");
            break;
        }
        const auto compiled = std::chrono::steady_clock::now();
        // The run has ended once its verdict is written (the file exists a moment before).
        std::string verdict;
        while (verdict.find("all passed") == std::string::npos &&
               verdict.find("some failed") == std::string::npos) {
            side->observer->pump(1ms);
            std::ifstream in(results);
            verdict.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (std::chrono::steady_clock::now() - compiled > 300s) break;
        }
        state.SetIterationTime(seconds_between(compiled, std::chrono::steady_clock::now()));
        if (verdict.find("all passed") == std::string::npos)
            state.SkipWithError(("the run failed: " + verdict).c_str());
    }
}
BENCHMARK(BM_BatchTestcase)
    ->ArgName("byhand0_server1")
    ->DenseRange(kByHand, kByServer)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// Heap bytes in use (main arena and mmapped blocks): what the store holds,
// without the allocator's free lists.
double heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    // Decoded column lists of some size live in the store's own blocks.
    return static_cast<double>(m.uordblks + m.hblkhd +
                               quarrow::simulation::layer_tree::column_memory_use().in_use);
}

// Resident set size of this process.
double resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// The memory a live run adds to the server beside the FST file of the same
// run: every signal subscribed as a whole (each vector as one composite and
// its elements), the peak while the run goes on, and what stays once the run
// has ended and two trimming passes have run. Argument: simulated µs.
void BM_LiveRunMemory(benchmark::State& state) {
    const auto end_us = static_cast<std::uint64_t>(state.range(0));
    auto& w = workspace();
    const fs::path fst = w.root / "live_design.fst";
    if (Workspace::run({"/usr/bin/ghdl", "-r", "--std=08", "--work=lib", w.workdir(), "live_design",
                        fmt::format("-gend_us={}", end_us), "--fst=" + fst.string()},
                       {}) != 0) {
        state.SkipWithError("ghdl failed");
        return;
    }
    const double fst_bytes = static_cast<double>(fs::file_size(fst));
    auto runtime = quarrow::runtime::Runtime::build(4).value();
    auto tb = quarrow::tb_manager::TbManager::create(runtime->executor());
    const fs::path tmp = w.root / "tmp";
    auto discovery = quarrow::simulator::start_discovery(tb, tmp / "tavrin", 5s);
    double during = 0, after = 0, rss_during = 0, rss_after = 0, events = 0, store = 0, frames = 0,
           layers = 0, objects = 0;
    tavrin::SimulationId id = 0x300;
    for (auto _ : state) {
        ++id;
        pid_t pid = -1;
        auto c = start_live_run(tb, tmp, id, "live_design", end_us, pid);
        if (!c) {
            state.SkipWithError("the run did not appear");
            break;
        }
        ::malloc_trim(0);
        const double base = heap_in_use();
        const double rss_base = resident_bytes();
        {
            auto locked = c->lock("bench");
            std::vector<quarrow::simulation::FrontendSignalId> whole;
            for (const auto& m : locked->design_hierarchy().root_modules)
                for (const auto& s : m.signals) whole.push_back({s.id, std::nullopt});
            auto [elements, composites] = locked->state()->lock("bench")->expand_subscription_requests(whole);
            (void)locked->track_signals(elements, composites, 1);
        }
        (void)c->lock("bench")->send_to_simulator(tavrin::to_simulator::Run{});
        double peak = 0, rss_peak = 0;
        while (c->lock("bench")->get_simulation_status().first !=
               quarrow::simulation::SimulationStatus::Stopped) {
            peak = std::max(peak, heap_in_use() - base);
            rss_peak = std::max(rss_peak, resident_bytes() - rss_base);
            std::this_thread::sleep_for(1ms);
        }
        peak = std::max(peak, heap_in_use() - base);
        rss_peak = std::max(rss_peak, resident_bytes() - rss_base);
        ::waitpid(pid, nullptr, 0);
        std::this_thread::sleep_for(6500ms);  // two trimming passes after the last events, under load too
        ::malloc_trim(0);
        during = peak;
        rss_during = rss_peak;
        after = heap_in_use() - base;
        rss_after = resident_bytes() - rss_base;
        auto s = c->lock("bench")->state();
        auto locked = s->lock("bench");
        events = 0;
        store = frames = layers = objects = 0;
        const auto held = [&](const auto& buffer) {
            std::visit(
                [&](const auto& w) {
                    store += static_cast<double>(w.tree.memory_bytes());
                    frames += static_cast<double>(w.tree.array().compressed_bytes());
                    layers += static_cast<double>(w.tree.layers().memory_bytes());
                    objects += static_cast<double>(sizeof(w));
                },
                buffer->lock("bench")->storage());
        };
        for (const auto& [element, buffer] : locked->waveforms()) {
            (void)element;
            events += static_cast<double>(buffer->lock("bench")->statistics().count);
            held(buffer);
        }
        for (const auto& [signal, buffer] : locked->composite_waveforms()) {
            (void)signal;
            held(buffer);
        }
    }
    discovery->stop();
    runtime->shutdown();
    state.counters["fst_bytes"] = fst_bytes;
    state.counters["element_events"] = events;
    state.counters["during_x_fst"] = during / fst_bytes;
    state.counters["after_x_fst"] = after / fst_bytes;
    state.counters["rss_during_x_fst"] = rss_during / fst_bytes;
    state.counters["rss_after_x_fst"] = rss_after / fst_bytes;
    state.counters["after_bytes_per_event"] = after / std::max(1.0, events);
    // What the stores report holding after the run, and of that their compressed frames.
    state.counters["store_x_fst"] = store / fst_bytes;
    state.counters["frames_x_fst"] = frames / fst_bytes;
    state.counters["layers_x_fst"] = layers / fst_bytes;
    state.counters["objects_x_fst"] = objects / fst_bytes;
}
BENCHMARK(BM_LiveRunMemory)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
