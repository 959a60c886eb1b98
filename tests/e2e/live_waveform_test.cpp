// A live GHDL simulation drawn on the waveform channel end to end: the real
// server runs a testbench in GUI mode through the VUnit stand-in and the
// simulator executable; stand-in front ends start it, watch its clock and
// counter on the waveform endpoint and stop it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/e2e_text.hpp"
#include "tb_manager/diagnostic_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarrow::testing::ChildProcess;
using quarrow::testing::frontend_client_binary;
using quarrow::testing::in_order;
using quarrow::testing::lines;
using quarrow::testing::of_kind;
using quarrow::testing::TempDir;
using quarrow::testing::wait_out;
using quarrow::testing::wait_port_closed;

const fs::path kFixture = fs::path(QUARROW_SOURCE_DIR) / "tests/tb_manager/fixtures/clocked_counter";
const std::string kTestcase = "lib_live.tb_clocked_counter.counts edges";

constexpr std::uint64_t kNs = 1'000'000;  // femtoseconds
// The run is started for this long and pauses there.
constexpr std::uint64_t kRunNs = 2000;

// What the testbench's VHDL makes of time: the clock is '0' at 0 and toggles
// every 5 ns; the counter counts its rising edges (5, 15, 25 ... ns).
char clock_at(std::uint64_t ns) { return (ns / 5) % 2 == 0 ? '0' : '1'; }
std::uint64_t count_at(std::uint64_t ns) { return ns < 5 ? 0 : (ns - 5) / 10 + 1; }
// Index of a std_logic value among U X 0 1 Z W L H -, as the tiles carry it.
unsigned logic_index(char v) { return v == '0' ? 2 : 3; }

// The key=value fields of a decoded draw element line ("    x=5 w=10 ... label="1"").
std::map<std::string, std::string> fields(const std::string& line) {
    std::map<std::string, std::string> out;
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        auto eq = word.find('=');
        if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return out;
}

// The draw element lines under the decoded tile whose header starts with `header`.
std::vector<std::string> tile_elements(const std::string& out, const std::string& header) {
    std::vector<std::string> got;
    bool in_tile = false;
    for (const auto& l : lines(out)) {
        if (l.rfind("  tile ", 0) == 0 || l.rfind("    ", 0) != 0)
            in_tile = l.rfind(header, 0) == 0;
        else if (in_tile)
            got.push_back(l);
    }
    return got;
}

class LiveWaveform : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(wait_port_closed(15108, 30s) && wait_port_closed(15109, 30s))
            << "a server from another test is still running";
        ws_ = (tmp_.path() / "ws").string();
        fs::copy(kFixture, ws_, fs::copy_options::recursive);
        std::string why;
        server_ = quarrow::testing::start_own_server(tmp_, "60", "info", why);
        ASSERT_TRUE(server_) << why;
        observer_ = client({"--wait-ms", "110000"});
        ASSERT_TRUE(observer_->wait_for_stderr("connected", 5s)) << observer_->err();
    }

    std::unique_ptr<ChildProcess> client(std::vector<std::string> args) {
        return std::make_unique<ChildProcess>(frontend_client_binary(), args);
    }
    // Sends one request on the control channel from a client of its own.
    void control(const std::string& message) {
        auto c = client({"--quiet", "--wait-ms", "100", "--send", message});
        EXPECT_EQ(quarrow::testing::run_client(*c), 0) << c->err();
    }
    bool observed(const std::string& text, std::chrono::milliseconds timeout = 30s) {
        return wait_out(*observer_, text, timeout);
    }

    TempDir tmp_;
    std::string ws_;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> observer_;
};

TEST_F(LiveWaveform, AGuiTestcaseIsStartedDrawnFromItsVhdlAndStopped) {
    control(quarrow::testing::simulate_testbenches(ws_, ws_ + "/testbenches.toml",
                                                   R"([{"pattern":")" + kTestcase + R"(","guiMode":true}])"));

    // The held run appears under its testcase name with the testbench's hierarchy.
    const std::string hierarchy = R"({"kind":"gotDesignHierarchy","simulationId":)";
    ASSERT_TRUE(observed(hierarchy, 60s)) << observer_->out() << server_->err();
    const auto announced = of_kind(observer_->out(), "gotDesignHierarchy");
    ASSERT_EQ(announced.size(), 1u) << observer_->out();
    const std::string id =
        announced[0].substr(hierarchy.size(), announced[0].find(',', hierarchy.size()) - hierarchy.size());
    EXPECT_NE(announced[0].find(R"(,"name":")" + kTestcase + R"(",)"), std::string::npos) << announced[0];
    EXPECT_NE(
        announced[0].find(
            R"("rootModules":[{"name":"tb_clocked_counter","kind":{"DesignEntity":{"entity":"tb_clocked_counter","architecture":"sim"}},"submodules":[],)"
            R"("signals":[{"name":"clk","id":1,"typ":"Logic"},{"name":"count","id":2,"typ":{"Array":{"left":7,"right":0,"direction":"Downto","element_count":8,"element_type":"Logic"}}}]}]})"),
        std::string::npos)
        << announced[0];

    // A front end subscribes to the clock and the counter while the run is held
    // at 0: only tracked signals are recorded. It stays to keep them tracked.
    auto watcher = client({"--waveform", "--attach", id, "--gap-ms", "100", "--subscribe", "1:0,2", "--send",
                           R"({"kind":"getSubscribedSignalValues","time":{"physical":"0","delta":"0"}})",
                           "--wait-ms", "60000"});
    ASSERT_TRUE(wait_out(*watcher, "gotSubscribedSignalValues", 10s)) << watcher->out() << watcher->err();
    EXPECT_EQ(lines(watcher->out()).front(),
              R"({"kind":"simulationStatus","simulationStatus":0,"simulationTime":"0"})");

    control(R"({"kind":"startSimulation","simulationId":)" + id + R"(,"runTime":")" +
            std::to_string(kRunNs * kNs) + R"("})");
    ASSERT_TRUE(observed(R"({"kind":"simulationPaused","simulationId":)" + id + "}")) << observer_->out();
    // The start names the output file the testcase's run writes to.
    const auto started = of_kind(observer_->out(), "simulationStarted");
    ASSERT_EQ(started.size(), 1u) << observer_->out();
    const std::string path_key = R"("simulatorOutputPath":")";
    const auto at = started[0].find(path_key);
    ASSERT_NE(at, std::string::npos) << started[0];
    const std::string output_path = started[0].substr(
        at + path_key.size(), started[0].find('"', at + path_key.size()) - at - path_key.size());
    EXPECT_EQ(output_path.rfind(ws_ + "/vunit_out/test_output/lib_live.tb_clocked_counter.counts_edges_", 0),
              0u)
        << output_path;
    EXPECT_TRUE(output_path.ends_with("/output.txt")) << output_path;
    EXPECT_TRUE(fs::exists(output_path)) << output_path;

    // A second front end draws the run: the counter as unsigned numbers, 1 ns
    // per bin from 0, and markers at times of the table below.
    const std::vector<std::uint64_t> marker_ns{1234, 1007, 3, 1999};
    std::vector<std::string> args{
        "--waveform",
        "--attach",
        id,
        "--gap-ms",
        "300",
        "--subscribe",
        "1:0,2",
        "--send",
        R"({"kind":"changeArrayRepresentation","data":{"id":2,"representation":2}})",
        "--section",
        fmt::format("0,{},60", kNs),
        "--wait-ms",
        "3000"};
    for (auto t : marker_ns) args.insert(args.end(), {"--marker", fmt::format("{},probe", t * kNs)});
    auto viewer = client(args);
    ASSERT_EQ(quarrow::testing::run_client(*viewer, 30s), 0) << viewer->err() << server_->err();
    const std::string out = viewer->out();
    // Paused exactly at the run time.
    EXPECT_EQ(lines(out).front(),
              fmt::format(R"({{"kind":"simulationStatus","simulationStatus":0,"simulationTime":"{}"}})",
                          kRunNs * kNs));

    // Each marker's values: the clock's level and the edges counted by then.
    std::vector<std::string> at_markers;
    for (auto t : marker_ns) {
        at_markers.push_back(fmt::format(
            R"({{"kind":"gotSelectedValues","values":[{{"element":{{"signalId":1,"elementIndex":0}},"value":"{}"}},{{"element":{{"signalId":2}},"value":"{}"}}]}})",
            clock_at(t), count_at(t)));
    }
    EXPECT_TRUE(in_order(out, at_markers));

    // The tiles: one of 255 bins each, from 0 ns.
    EXPECT_NE(out.find(R"({"kind":"newTilesMetaData","data":{"binningFactor":"1000000","startTime":"0",)"),
              std::string::npos)
        << out;
    // The clock: a 5 ns element per level, entered from the level before.
    const auto clock =
        tile_elements(out, "  tile recreated 1[0] #0: logicU8, width 255, collapsed, 51 elements");
    ASSERT_EQ(clock.size(), 51u) << out;
    for (std::uint64_t k = 0; k < clock.size(); ++k) {
        const char level = clock_at(5 * k);
        const char before = k == 0 ? level : clock_at(5 * k - 5);
        EXPECT_EQ(clock[k],
                  fmt::format(R"(    x={} w=5 flags=0x0 first={} last={} seen=0x{:03x} label="{}")", 5 * k,
                              logic_index(before), logic_index(level), 1u << logic_index(level), level));
    }
    // The counter: 0 until the first edge at 5 ns, then one 10 ns element per
    // count, scaled by the largest count stored (200, at 1995 ns) and all known.
    const auto counter = tile_elements(
        out, "  tile recreated 2 #0: normalizedF32LogicMask, width 255, collapsed, 26 elements");
    ASSERT_EQ(counter.size(), 26u) << out;
    const double largest = static_cast<double>(count_at(kRunNs));
    for (std::uint64_t n = 0; n < counter.size(); ++n) {
        SCOPED_TRACE(counter[n]);
        auto f = fields(counter[n]);
        const std::uint64_t starts = n == 0 ? 0 : 10 * n - 5;
        EXPECT_EQ(count_at(starts), n);
        EXPECT_EQ(f["x"], std::to_string(starts));
        EXPECT_EQ(f["w"], n == 0 ? "5" : "10");
        EXPECT_EQ(f["label"], fmt::format("\"{}\"", n));
        EXPECT_EQ(f["mask"], "0xffffffff00000000");
        const double before = n == 0 ? 0 : static_cast<double>(n - 1) / largest;
        const double now = static_cast<double>(n) / largest;
        EXPECT_NEAR(std::strtod(f["start"].c_str(), nullptr), before, 1e-6);
        for (const char* key : {"end", "min", "max"})
            EXPECT_NEAR(std::strtod(f[key].c_str(), nullptr), now, 1e-6) << key;
    }

    // Stopped: the run ends, the testbench run records it, the announcement goes.
    control(R"({"kind":"stopSimulation","simulationId":)" + id + "}");
    ASSERT_TRUE(observed(R"({"kind":"simulationStopped","simulationId":)" + id + "}")) << observer_->out();
    const fs::path results = fs::path(ws_) / "vunit_out/test_output/results.txt";
    for (int i = 0; i < 1500 && !fs::exists(results); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(results)) << server_->err();
    // Stopped before its test ended: recorded as failed, and the front end is told.
    EXPECT_NE(quarrow::testing::read_file(results).find(std::string("failed ") + kTestcase),
              std::string::npos)
        << quarrow::testing::read_file(results);
    EXPECT_TRUE(observed("one or more testbenches failed")) << observer_->out();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tmp_.path() / "tavrin", ec))
        ADD_FAILURE() << "announcement left behind: " << entry.path();
    // The watcher saw the run reach its run time on the way.
    EXPECT_TRUE(wait_out(
        *watcher, fmt::format(R"({{"kind":"newSimulationTime","physicalTime":"{}"}})", kRunNs * kNs), 5s))
        << watcher->out();
}

}  // namespace
