// Testbench requests end to end: the real server with the VUnit and simulator
// stand-ins on real VHDL (GHDL), driven by stand-in front ends on the control
// endpoint.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
using quarrow::testing::count;
using quarrow::testing::frontend_client_binary;
using quarrow::testing::process_gone;
using quarrow::testing::TempDir;
using quarrow::testing::wait_port_closed;

// The fixture workspace is copied fresh into each test's temporary directory in SetUp, so tests
// can add configuration files such as bad.toml or broken.toml to it without touching the source
// tree.
const fs::path kFixture = fs::path(QUARROW_SOURCE_DIR) / "tests/tb_manager/fixtures/two_libraries";

// Splits on '\n' and drops empty lines, so a trailing newline adds no entry: "a\n\nb\n" gives
// {"a","b"}. The message counts the tests assert come from this.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// Only the testbench messages: a simulation that a run starts adds its own
// notices whenever the server finds it, before or after the run ends.
std::vector<std::string> testbench_messages(const std::string& text) {
    // The received order is kept, and other kinds are dropped.
    std::vector<std::string> got;
    for (const auto& line : lines(text)) {
        for (const char* kind : {"workspaceDiagnostics", "testcaseList", "testbenchCompileFinished"}) {
            // The kind must open the line at position 0, so a line that only names one of these
            // kinds inside a later field does not count.
            if (line.find(std::string(R"({"kind":")") + kind + "\"") == 0) got.push_back(line);
        }
    }
    return got;
}

void write_file(const fs::path& p, const std::string& text) {
    // Missing parent directories are created first. The binary stream avoids newline translation,
    // and any earlier content of the file is replaced.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A request's JSON text.
std::string request(const std::string& kind, const std::string& root, const std::string& config) {
    // The values go in as given, with no normalisation, so a root such as ws_ + "/" reaches the
    // server exactly as written, and the expected replies are compared against that text.
    return R"({"kind":")" + kind + R"(","workspaceRoot":")" + root + R"(","configPath":")" + config + R"("})";
}

class Testbenches : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test's server uses ports 15108 and 15109, so a server left over from an earlier
        // test would take this test's requests.
        ASSERT_TRUE(wait_port_closed(15108, 30s) && wait_port_closed(15109, 30s))
            << "a server from another test is still running";
        // ws_ is the root text that requests carry. good_ is the fixture's own configuration, so
        // each test starts from the same unmodified files.
        ws_ = (tmp_.path() / "ws").string();
        fs::copy(kFixture, ws_, fs::copy_options::recursive);
        good_ = ws_ + "/testbenches.toml";
    }

    void start_server(std::map<std::string, std::optional<std::string>> env = {}) {
        std::string why;
        // An idle time of 60 keeps the server alive through every wait below. env is passed on as
        // given, so a test can name another compiler for the server.
        server_ = quarrow::testing::start_own_server(tmp_, "60", "info", why, env);
        ASSERT_TRUE(server_) << why;
    }

    // A client that prints everything it receives until the test ends.
    std::unique_ptr<ChildProcess> observer() {
        // The client waits 110000 ms, longer than any wait in these tests, so it stays connected
        // until the test destroys it.
        auto c = std::make_unique<ChildProcess>(frontend_client_binary(),
                                                std::vector<std::string>{"--wait-ms", "110000"});
        // Polls its stderr for up to 250 × 20 ms = 5 s. Returning only once it is connected means
        // replies to requests sent afterwards cannot be missed. EXPECT rather than ASSERT lets the
        // test go on and fail later with the output shown.
        for (int i = 0; i < 250 && c->err().find("connected") == std::string::npos; ++i) c->pump(20ms);
        EXPECT_NE(c->err().find("connected"), std::string::npos) << c->err();
        return c;
    }

    // Sends the requests from a client of their own, `gap_ms` apart.
    void send(const std::vector<std::string>& messages, int gap_ms = 0) {
        // Each message becomes its own "--send" pair, sent over a single connection with gap_ms
        // between messages.
        std::vector<std::string> args{"--quiet", "--wait-ms", "100", "--gap-ms", std::to_string(gap_ms)};
        for (const auto& m : messages) {
            args.push_back("--send");
            args.push_back(m);
        }
        // The sender must exit with 0 within 20 s. Because send blocks until then, requests from
        // successive send calls reach the server one after another.
        ChildProcess sender(frontend_client_binary(), args);
        auto code = sender.wait(20s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0) << sender.err();
    }

    // Waits until the client has received `n` messages containing `text`.
    bool wait_for(ChildProcess& c, const std::string& text, std::size_t n = 1,
                  std::chrono::milliseconds timeout = 60s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // The count covers all output received so far, so n is cumulative: wait_for(c,
        // "testcaseList", 2) waits for the second list overall, not two more.
        while (count(c.out(), text) < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            c.pump(20ms);
        }
        return true;
    }

    // Nothing more arrives for a while.
    void expect_quiet(ChildProcess& c, std::chrono::milliseconds span = 1500ms) {
        // Pumps for the whole span, then compares against the snapshot, so any message that
        // arrives during the span fails the check.
        auto before = c.out();
        auto deadline = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < deadline) c.pump(20ms);
        EXPECT_EQ(c.out(), before) << "unexpected messages after the last expected one";
    }

    std::string diagnostics_line(const std::string& root, const std::string& config,
                                 const std::string& diags) {
        // Builds the exact expected line with keys in this order; tests compare it with EXPECT_EQ,
        // so key order and spacing must match the server's output.
        return R"({"kind":"workspaceDiagnostics","workspaceRoot":")" + root + R"(","configPath":")" + config +
               R"(","diagnostics":)" + diags + "}";
    }

    TempDir tmp_;
    std::string ws_;
    std::string good_;
    std::unique_ptr<ChildProcess> server_;
};

TEST_F(Testbenches, ListingReportsConfigurationProblemsOrTheTestcases) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    auto client = observer();
    const std::string missing = ws_ + "/missing.toml";
    const std::string bad = ws_ + "/bad.toml";
    // Written into the copied workspace so the server reads a configuration that fails to parse.
    write_file(bad,
               "options = [\"--ieee=synopsys\"]\n[libraries.lib_a]\nfile = [\"lib_a/tb_counter.vhd\"]\n");

    send({request("listTestbenches", ws_, missing)});
    // Waiting for each list before the next request keeps the replies in request order. Each
    // listing replies with a diagnostics line and then a testcase list.
    ASSERT_TRUE(wait_for(*client, "testcaseList")) << client->out() << server_->err();
    send({request("listTestbenches", ws_, bad)});
    ASSERT_TRUE(wait_for(*client, "testcaseList", 2)) << client->out();
    // The root with a trailing "/": the messages carry it as sent.
    send({request("listTestbenches", ws_ + "/", good_)});
    ASSERT_TRUE(wait_for(*client, "testcaseList", 3)) << client->out();

    auto got = lines(client->out());
    // Three requests × two lines each = 6.
    ASSERT_EQ(got.size(), 6u) << client->out();
    EXPECT_EQ(got[0],
              diagnostics_line(ws_, missing, R"([{"message":"read testbench config )" + missing + R"("}])"));
    EXPECT_EQ(got[1], R"({"kind":"testcaseList","workspaceRoot":")" + ws_ + R"(","testcaseList":[]})");
    // A parse error points into the configuration file: a range, no file path.
    EXPECT_NE(got[2].find(R"([{"message":"parse testbench config )" + bad + R"(","range":{"startLine":)"),
              std::string::npos)
        << got[2];
    EXPECT_EQ(got[3], R"({"kind":"testcaseList","workspaceRoot":")" + ws_ + R"(","testcaseList":[]})");
    EXPECT_EQ(got[4], diagnostics_line(ws_ + "/", good_, "[]"));
    const std::string list_head =
        R"({"kind":"testcaseList","workspaceRoot":")" + ws_ + R"(/","testcaseList":[)";
    ASSERT_EQ(got[5].rfind(list_head, 0), 0u) << got[5];
    // The entries are found as substrings. The two lib_a entries are matched as one adjacent pair,
    // which fixes their order, while lib_b's position in the list stays free.
    for (const auto& entry :
         {R"({"name":"lib_b.sum_tb.all","fileName":")" + ws_ + R"(/lib_b/sum_tb.vhd"})",
          R"({"name":"lib_a.tb_counter.counts up","fileName":")" + ws_ +
              R"(/lib_a/tb_counter.vhd"},{"name":"lib_a.tb_counter.wraps to zero","fileName":")" + ws_ +
              R"(/lib_a/tb_counter.vhd"})"}) {
        EXPECT_NE(got[5].find(entry), std::string::npos) << entry << "\n" << got[5];
    }
    // Exactly three names, so no testcase beyond the three matched above.
    EXPECT_EQ(count(got[5], "\"name\""), 3u);
}

TEST_F(Testbenches, CompileResultsReachEveryClientAlikeWithTheCompilersDiagnostics) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    auto first = observer();
    auto second = observer();
    // A single sender is enough: both observers must receive the result, not only the client that
    // asked.
    send({request("compileTestbenches", ws_, good_)});
    ASSERT_TRUE(wait_for(*first, "testbenchCompileFinished")) << first->out() << server_->err();
    ASSERT_TRUE(wait_for(*second, "testbenchCompileFinished")) << second->out();

    const std::string broken = ws_ + "/broken.toml";
    write_file(broken, "[libraries.lib_c]\nfiles = [\"broken/broken.vhd\"]\n");
    send({request("compileTestbenches", ws_, broken)});
    ASSERT_TRUE(wait_for(*first, "testbenchCompileFinished", 2)) << first->out();
    ASSERT_TRUE(wait_for(*second, "testbenchCompileFinished", 2)) << second->out();
    // Both compiles have finished, so nothing further may arrive on either client.
    expect_quiet(*first, 300ms);
    expect_quiet(*second, 300ms);

    auto got = lines(first->out());
    // Both clients must have received identical lines in the same order.
    EXPECT_EQ(got, lines(second->out()));
    // Each compile yields diagnostics, a testcase list and a finished message: 2 × 3 = 6.
    ASSERT_EQ(got.size(), 6u) << first->out();
    EXPECT_EQ(got[0], diagnostics_line(ws_, good_, "[]"));
    EXPECT_EQ(count(got[1], "\"name\""), 3u) << got[1];
    // A compile request has no patterns: the key is left out.
    EXPECT_EQ(got[2], R"({"kind":"testbenchCompileFinished","workspaceRoot":")" + ws_ +
                          R"(","configPath":")" + good_ + R"(","success":true,"diagnostics":[]})");

    // GHDL's error, with its file, line and column.
    const std::string diag =
        R"({"message":"no declaration for \"missing_signal\"","filePath":")" + ws_ +
        R"(/broken/broken.vhd","range":{"startLine":8,"startColumn":9,"endLine":8,"endColumn":9}})";
    EXPECT_EQ(got[3], diagnostics_line(ws_, broken, "[" + diag + "]"));
    EXPECT_EQ(got[4], R"({"kind":"testcaseList","workspaceRoot":")" + ws_ + R"(","testcaseList":[]})");
    EXPECT_EQ(got[5], R"({"kind":"testbenchCompileFinished","workspaceRoot":")" + ws_ +
                          R"(","configPath":")" + broken + R"(","success":false,"diagnostics":[)" + diag +
                          "]}");
}

TEST_F(Testbenches, PassingTestcasesSendNothingAfterTheCompileStage) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    auto client = observer();
    send({quarrow::testing::simulate_testbenches(
        ws_, good_, R"([{"pattern":"lib_b.*"},{"pattern":"lib_a.tb_counter.counts up","guiMode":true}])")});
    ASSERT_TRUE(wait_for(*client, "testbenchCompileFinished")) << client->out() << server_->err();

    // The GUI testcase's simulation announces itself under its testcase name and
    // waits, paused, until the front end starts it. The batch testcases announce
    // themselves too, when the server connects before they end.
    const std::string hierarchy = R"("kind":"gotDesignHierarchy","simulationId":)";
    const std::string gui_name = R"(,"name":"lib_a.tb_counter.counts up")";
    ASSERT_TRUE(wait_for(*client, gui_name)) << client->out() << server_->err();
    // The id is taken as raw JSON text up to the next comma and spliced unchanged into
    // startSimulation below, so it is echoed back in exactly the form the server sent it.
    std::string id;
    for (const auto& line : lines(client->out())) {
        auto at = line.find(hierarchy);
        if (at == std::string::npos || line.find(gui_name) == std::string::npos) continue;
        // The GUI testcase must be announced only once.
        EXPECT_TRUE(id.empty()) << "announced twice: " << line;
        at += hierarchy.size();
        id = line.substr(at, line.find(',', at) - at);
    }
    ASSERT_FALSE(id.empty()) << client->out();
    const fs::path results = fs::path(ws_) / "vunit_out/test_output/results.txt";
    // With no results file after 300 ms, the run is shown to be blocked on the paused GUI
    // testcase.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(results)) << "the run ended before its GUI testcase was started";
    send({R"({"kind":"startSimulation","simulationId":)" + id + "}"});
    // Polls up to 1500 × 20 ms = 30 s for the run to finish.
    for (int i = 0; i < 1500 && !fs::exists(results); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(results)) << server_->err();
    // Whatever comes late still arrives within this span.
    for (int i = 0; i < 25; ++i) client->pump(20ms);

    auto got = testbench_messages(client->out());
    // Diagnostics, testcase list and compile finished: a passing run adds no testbench message
    // after these.
    ASSERT_EQ(got.size(), 3u) << client->out();
    EXPECT_EQ(
        got[2],
        R"({"kind":"testbenchCompileFinished","workspaceRoot":")" + ws_ + R"(","configPath":")" + good_ +
            R"(","success":true,"diagnostics":[],"simulationPatterns":["lib_b.*","lib_a.tb_counter.counts up"]})");
    const std::string text = quarrow::testing::read_file(results);
    EXPECT_NE(text.find("passed lib_b.sum_tb.all"), std::string::npos) << text;
    EXPECT_NE(text.find("passed lib_a.tb_counter.counts up"), std::string::npos) << text;
    EXPECT_NE(text.find("all passed"), std::string::npos) << text;
}

TEST_F(Testbenches, AFailingTestcaseEndsTheRunWithOneDiagnosticAndPatternsKeepTheirOrder) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    auto client = observer();
    send({quarrow::testing::simulate_testbenches(
        ws_, good_, R"([{"pattern":"lib_b.*"},{"pattern":"lib_a.*"},{"pattern":"lib_b.*"}])")});
    ASSERT_TRUE(wait_for(*client, "one or more testbenches failed")) << client->out() << server_->err();
    expect_quiet(*client, 500ms);
    auto got = testbench_messages(client->out());
    // The three compile-stage messages plus the single failure diagnostic.
    ASSERT_EQ(got.size(), 4u) << client->out();
    EXPECT_NE(got[2].find(
                  R"("success":true,"diagnostics":[],"simulationPatterns":["lib_b.*","lib_a.*","lib_b.*"]})"),
              std::string::npos)
        << got[2];
    EXPECT_EQ(got[3], diagnostics_line(ws_, good_, R"([{"message":"one or more testbenches failed"}])"));
}

TEST_F(Testbenches, AClearSilentlyStopsARunningCompileAndLeavesNoProcessBehind) {
    // A compiler that never finishes on its own.
    const fs::path pid_file = tmp_.path() / "compiler.pid";
    const fs::path slow = tmp_.path() / "slow-ghdl";
    // exec makes sleep keep the script's pid, so the pid written to the file is the process that
    // must later disappear.
    write_file(slow, "#!/bin/sh\necho $$ > " + pid_file.string() + "\nexec sleep 100\n");
    fs::permissions(slow, fs::perms::owner_all);
    // The script's path reaches the server through this environment variable. The test then waits
    // for the script to write its pid.
    ASSERT_NO_FATAL_FAILURE(start_server({{"NUBRA_GHDL_GHDL", slow.string()}}));
    auto client = observer();

    send({request("compileTestbenches", ws_, good_)});
    for (int i = 0; i < 1500 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(pid_file)) << server_->err();
    pid_t compiler = 0;
    // The file can exist before echo has written to it, so it is re-read for up to 100 × 10 ms
    // until a non-zero pid appears.
    for (int i = 0; i < 100 && compiler == 0; ++i) {
        std::ifstream(pid_file) >> compiler;
        if (compiler == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(compiler, 0);
    ASSERT_FALSE(process_gone(compiler));

    // The root here ends in "/" while the compile used ws_ unchanged; the clear still stops that
    // compile.
    send({R"({"kind":"clearTestbenchConfig","workspaceRoot":")" + ws_ + R"(/"})"});
    for (int i = 0; i < 250 && !process_gone(compiler); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(process_gone(compiler));
    expect_quiet(*client, 1000ms);
    // The clear produces no message at all, not even a compile result.
    EXPECT_EQ(client->out(), "");

    // The workspace takes requests again.
    send({request("listTestbenches", ws_, good_)});
    ASSERT_TRUE(wait_for(*client, "testcaseList")) << client->out();
    // A listing gives a diagnostics line and a testcase list.
    EXPECT_EQ(lines(client->out()).size(), 2u) << client->out();
}

// The server ends, after its idle time or on a signal, while a job's child runs:
// a compiler that sleeps, or a graphical run that waits to be started. No
// process of the child's group outlives the server.
TEST_F(Testbenches, NoCompilerOrSimulatorOutlivesTheServer) {
    // One scenario per case: what ends the server, and which job is running at that moment.
    struct Case {
        const char* name;
        int signal;  // 0: the idle time ends the server
        bool graphical_run;
    };
    const Case cases[] = {
        {"idle time while a compiler sleeps", 0, false},
        {"SIGTERM while a graphical run waits to be started", SIGTERM, true},
        {"SIGINT while a compiler sleeps", SIGINT, false},
    };
    const fs::path slow = tmp_.path() / "slow-ghdl";
    write_file(slow, "#!/bin/sh\nexec sleep 100\n");
    fs::permissions(slow, fs::perms::owner_all);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(fs::path(ws_) / "vunit_out");  // nothing compiled yet: the compile runs
        std::map<std::string, std::optional<std::string>> env;
        // The graphical case keeps the real compiler so the run gets past compiling and reaches
        // its paused GUI testcase.
        if (!c.graphical_run) env["NUBRA_GHDL_GHDL"] = slow.string();
        std::string why;
        // An idle time of 2 s ends the idle case quickly. 600 s keeps the signal cases from ending
        // by idle time, so only the signal ends them.
        auto server = quarrow::testing::start_own_server(tmp_, c.signal ? "600" : "2", "info", why, env);
        ASSERT_TRUE(server) << why;
        std::unique_ptr<ChildProcess> client;
        if (c.graphical_run) {
            client = observer();
            send({quarrow::testing::simulate_testbenches(
                ws_, good_, R"([{"pattern":"lib_a.tb_counter.counts up","guiMode":true}])")});
            ASSERT_TRUE(wait_for(*client, R"("kind":"gotDesignHierarchy")"))
                << client->out() << server->err();
        } else {
            send({request("compileTestbenches", ws_, good_)});
        }
        std::set<pid_t> groups;
        // Polls up to 1500 × 20 ms = 30 s for a child process group of the server to appear.
        for (int i = 0; i < 1500 && groups.empty(); ++i) {
            groups = quarrow::testing::descendant_groups(server->pid());
            if (groups.empty()) std::this_thread::sleep_for(20ms);
        }
        ASSERT_FALSE(groups.empty()) << "no child of the server runs\n" << server->err();

        if (c.signal) {
            ::kill(server->pid(), c.signal);
            // A signal exit is reported as 128 + signal number: SIGTERM (15) gives 143.
            EXPECT_EQ(server->wait(20s), 128 + c.signal) << server->err();
        } else {
            EXPECT_EQ(server->wait(20s), 0) << server->err();
        }
        for (pid_t group : groups) {
            EXPECT_TRUE(quarrow::testing::group_gone_within(group, 2s))
                << "group " << group << " outlived the server";
            ::kill(-group, SIGKILL);  // whatever is left must not outlive the test
        }
        EXPECT_NE(server->err().find("quarrow shutting down"), std::string::npos) << server->err();
        // Closes the observer before the next case, which needs both ports free.
        client.reset();
        ASSERT_TRUE(wait_port_closed(15108, 30s) && wait_port_closed(15109, 30s));
    }
}

TEST_F(Testbenches, CompilesSentWhileOneRunsMergeIntoOneFollowUp) {
    // Each compiler start waits a little, so the first compile is still running
    // when the next two requests come.
    const fs::path slow = tmp_.path() / "slow-ghdl";
    // Each compiler start is delayed by 0.3 s, so the first compile is still running when the next
    // two requests arrive at 200 ms intervals.
    write_file(slow, "#!/bin/sh\nsleep 0.3\nexec ghdl \"$@\"\n");
    fs::permissions(slow, fs::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(start_server({{"NUBRA_GHDL_GHDL", slow.string()}}));
    auto client = observer();
    const std::string other = ws_ + "/other.toml";
    fs::copy_file(good_, other);
    // The three root texts name the same directory in different spellings. The two later requests
    // merge into a single follow-up.
    send({request("compileTestbenches", ws_, good_), request("compileTestbenches", ws_ + "//./", other),
          request("compileTestbenches", ws_ + "/", good_)},
         200);
    // Two finished messages: the first job and the merged follow-up.
    ASSERT_TRUE(wait_for(*client, "testbenchCompileFinished", 2)) << client->out() << server_->err();
    // The 2 s of quiet shows that no third compile follows.
    expect_quiet(*client, 2000ms);
    auto got = lines(client->out());
    // Two compiles × three messages each.
    ASSERT_EQ(got.size(), 6u) << client->out();
    EXPECT_NE(got[2].find(R"("configPath":")" + good_ + R"(","success":true)"), std::string::npos) << got[2];
    // The follow-up is the first request that came while the job ran, with its
    // configuration, under the root text of the job that ended.
    EXPECT_EQ(got[5], R"({"kind":"testbenchCompileFinished","workspaceRoot":")" + ws_ +
                          R"(","configPath":")" + other + R"(","success":true,"diagnostics":[]})");
}

}  // namespace
