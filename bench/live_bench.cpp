// Value changes per second from a running GHDL simulation through the VPI
// plug-in into the server's event store (the simulator link in process),
// beside the same simulation run by GHDL alone. Needs the build's
// bin/nubra-ghdl and lib/nubra_vpi.so (targets nubra_ghdl, nubra_vpi) and Debian's GHDL.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "control/control_clients.hpp"
#include "runtime/runtime.hpp"
#include "simulation/controller.hpp"
#include "simulator/discovery.hpp"
#include "simulator/simulations.hpp"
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

// The build folder: this program sits in its bench/ folder.
std::string binary_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path().string(); }

struct Workspace {
    fs::path root;
    Workspace() {
        root = fs::temp_directory_path() / fmt::format("quarrow-live-bench-{}", ::getpid());
        fs::create_directories(root);
        std::ofstream(root / "fast_counter.vhd") << kDesign;
        if (run({binary_dir() + "/bin/nubra-ghdl", "-a", "--std=08", "--work=lib", workdir(),
                 (root / "fast_counter.vhd").string()},
                {}) != 0)
            throw std::runtime_error("analysis failed");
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
        pid_t pid = Workspace::spawn({binary_dir() + "/bin/nubra-ghdl", "-r", "--std=08", "--work=lib", w.workdir(),
                                      "fast_counter", fmt::format("-gend_us={}", end_us), "--wait",
                                      "--name=lib.fast_counter.all"},
                                     {{"TMPDIR", tmp.string()}, {"NUBRA_VPI_ID", fmt::format("{:x}", id)}});
        quarrow::simulator::SharedSimulationController c;
        for (int i = 0; i < 20000 && !c; ++i) {
            c = quarrow::simulator::find_simulation(*tb.simulations, id, "bench");
            if (!c) std::this_thread::sleep_for(1ms);
        }
        if (!c) {
            state.SkipWithError("the run did not appear");
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        auto [updates_tx, updates] = quarrow::runtime::unbounded_queue<quarrow::simulation::SimulationUpdate>();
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
        while (c->lock("bench")->get_simulation_status().first != quarrow::simulation::SimulationStatus::Stopped)
            std::this_thread::sleep_for(200us);
        const auto stop = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
        ::waitpid(pid, nullptr, 0);
        if (tracked) {
            auto s = c->lock("bench")->state();
            auto locked = s->lock("bench");
            stored = 0;
            for (const auto& [element, buffer] : locked->waveforms()) {
                (void)element;
                stored += buffer->lock("bench")->statistics().count;
            }
        }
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

}  // namespace

BENCHMARK_MAIN();
