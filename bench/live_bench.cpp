// Value changes per second from a running GHDL simulation through the VPI
// plug-in into the server's event store (the simulator link in process),
// beside the same simulation run by GHDL alone. Needs the build's
// bin/nubra-ghdl and lib/nubra_vpi.so (targets nubra_ghdl, nubra_vpi) and Debian's GHDL.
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
#include "live_support.hpp"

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

// The memory run: a 1 ns clock, a 32-bit counter, its gray code, an LFSR, an
// accumulator, an integer and a flag; ends by itself after `end_us`.
constexpr const char* kMemoryDesign = R"(library ieee; use ieee.std_logic_1164.all, ieee.numeric_std.all;
entity mixed_design is generic (end_us : natural := 100); end entity;
architecture sim of mixed_design is
  signal clk : std_logic := '0';
  signal count : unsigned(31 downto 0) := (others => '0');
  signal gray : std_logic_vector(31 downto 0) := (others => '0');
  signal lfsr : std_logic_vector(31 downto 0) := x"00000001";
  signal acc : unsigned(31 downto 0) := (others => '0');
  signal n : integer := 0;
  signal flag : std_logic := '0';
begin
  clk <= not clk after 500 ps;
  process (clk) begin
    if rising_edge(clk) then
      count <= count + 1;
      gray <= std_logic_vector(count xor shift_right(count, 1));
      lfsr <= lfsr(30 downto 0) & (lfsr(31) xor lfsr(21) xor lfsr(1) xor lfsr(0));
      acc <= acc + count;
      n <= (n + 7) mod 1000;
      flag <= count(4);
    end if;
  end process;
  stop : process begin wait for end_us * 1 us; std.env.finish; end process;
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
        std::ofstream(root / "mixed_design.vhd") << kMemoryDesign;
        for (const char* file : {"fast_counter.vhd", "mixed_design.vhd"}) {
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
quarrow::simulator::SharedSimulationController start_live_run(const quarrow::tb_manager::TbManager& tb,
                                                              const fs::path& tmp, tavrin::SimulationId id,
                                                              const std::string& unit, std::uint64_t end_us,
                                                              pid_t& pid) {
    auto& w = workspace();
    pid = Workspace::spawn({binary_dir() + "/bin/nubra-ghdl", "-r", "--std=08", "--work=lib", w.workdir(), unit,
                            fmt::format("-gend_us={}", end_us), "--wait", "--name=lib." + unit + ".all"},
                           {{"TMPDIR", tmp.string()}, {"NUBRA_VPI_ID", fmt::format("{:x}", id)}});
    quarrow::simulator::SharedSimulationController c;
    for (int i = 0; i < 20000 && !c; ++i) {
        c = quarrow::simulator::find_simulation(*tb.simulations, id, "bench");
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

// Heap bytes in use (main arena and mmapped blocks): what the store holds,
// without the allocator's free lists.
double heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);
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
    const fs::path fst = w.root / "mixed.fst";
    if (Workspace::run({"/usr/bin/ghdl", "-r", "--std=08", "--work=lib", w.workdir(), "mixed_design",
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
    double during = 0, after = 0, rss_during = 0, rss_after = 0, events = 0, store = 0, frames = 0, layers = 0, objects = 0;
    tavrin::SimulationId id = 0x300;
    for (auto _ : state) {
        ++id;
        pid_t pid = -1;
        auto c = start_live_run(tb, tmp, id, "mixed_design", end_us, pid);
        if (!c) {
            state.SkipWithError("the run did not appear");
            break;
        }
        ::malloc_trim(0);
        const double base = heap_in_use();
        const double rss_base = resident_bytes();
        {
            auto locked = c->lock("bench");
            std::vector<quarrow::waveform::protocol::FrontendSignalId> whole;
            for (const auto& m : locked->design_hierarchy().root_modules)
                for (const auto& s : m.signals) whole.push_back({s.id, std::nullopt});
            auto [elements, composites] = locked->state()->lock("bench")->expand_subscription_requests(whole);
            (void)locked->track_signals(elements, composites, 1);
        }
        (void)c->lock("bench")->send_to_simulator(tavrin::to_simulator::Run{});
        double peak = 0, rss_peak = 0;
        while (c->lock("bench")->get_simulation_status().first != quarrow::simulation::SimulationStatus::Stopped) {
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
