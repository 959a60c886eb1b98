// The control channel end to end: the real server, stand-in simulators and
// stand-in front ends over real sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/e2e_text.hpp"

namespace {

using namespace std::chrono_literals;
using quarrow::testing::ChildProcess;
using quarrow::testing::port_open;
using quarrow::testing::TempDir;
using quarrow::testing::wait_port_closed;

using quarrow::testing::count;
using quarrow::testing::frontend_client_binary;
using quarrow::testing::in_order;
using quarrow::testing::lines;
using quarrow::testing::simulator_peer_binary;
using quarrow::testing::wait_out;

// The run-state broadcasts among a client's messages, in order.
std::vector<std::string> run_states(const std::string& out) {
    // Only lines that begin with the kind as their first key count, so
    // `{"kind":"simulationPaused","simulationId":5}` yields "simulationPaused", while a line
    // naming a run state elsewhere is skipped.
    static const std::vector<std::string> kinds{"simulationStarted", "simulationPaused", "simulationResumed",
                                                "simulationStopped"};
    std::vector<std::string> states;
    for (const auto& line : lines(out)) {
        for (const auto& kind : kinds) {
            // rfind with start position 0 can only match at the beginning, so this is a prefix
            // test that never scans the rest of the line.
            if (line.rfind("{\"kind\":\"" + kind + "\"", 0) == 0) states.push_back(kind);
        }
    }
    return states;
}

// Each test gets a fresh temporary directory and its own server, which listens on the fixed ports
// 15108 and 15109 that SetUp checks.
class ControlChannel : public ::testing::Test {
protected:
    void SetUp() override {
        // The second port is only waited for if the first closed in time; a fatal failure here
        // skips the test body.
        ASSERT_TRUE(wait_port_closed(15108, 30s) && wait_port_closed(15109, 30s))
            << "a server from another test is still running";
    }

    // Starts the server; `idle` is its idle time in seconds. Another server on the
    // fixed ports (a test program running beside this one) is waited out.
    void start_server(const std::string& idle = "30") {
        // Filled by start_own_server with the reason it failed, and printed by the assertion.
        std::string why;
        // The debug level for the connection target is needed because several tests match DEBUG
        // lines such as "Control message receiver has been disconnected".
        server_ =
            quarrow::testing::start_own_server(tmp_, idle, "info,quarrow::control::connection=debug", why);
        // A fatal assertion inside a void helper only leaves the helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_TRUE(server_) << why;
    }

    // A stand-in simulator announced in the server's temporary directory.
    std::unique_ptr<ChildProcess> start_peer(std::uint64_t id, std::vector<std::string> extra = {}) {
        // The peer announces itself under "tavrin" in the server's temporary directory, so it is
        // tied to this test's server.
        std::vector<std::string> args{"--id",
                                      std::to_string(id),
                                      "--announce-dir",
                                      (tmp_.path() / "tavrin").string(),
                                      "--print-port",
                                      "--lifetime",
                                      "100"};
        // Extra arguments come after the defaults.
        args.insert(args.end(), extra.begin(), extra.end());
        auto peer = std::make_unique<ChildProcess>(simulator_peer_binary(), args);
        // A non-fatal check, because the helper must still return the process; a peer that never
        // announced still makes later waits fail.
        EXPECT_TRUE(wait_out(*peer, "announce ", 10s)) << peer->err();
        return peer;
    }

    std::unique_ptr<ChildProcess> client(std::vector<std::string> args) {
        return std::make_unique<ChildProcess>(frontend_client_binary(), args);
    }

    int run_client(ChildProcess& c) { return quarrow::testing::run_client(c); }
    static std::string client_id_of(ChildProcess& c) { return quarrow::testing::client_id_of(c); }

    // Waits for a text on the server's standard error.
    bool server_logged(const std::string& text, std::chrono::milliseconds timeout = 5s) {
        // Requires start_server to have succeeded, because server_ is dereferenced without a
        // check.
        return server_->wait_for_stderr(text, timeout);
    }

    std::string observe_until_installed(ChildProcess& observer, std::uint64_t id) {
        // The trailing comma keeps id 5 from matching a broadcast for 55 or 500.
        std::string text = "\"kind\":\"gotDesignHierarchy\",\"simulationId\":" + std::to_string(id) + ",";
        // Fifteen seconds bounds the wait for the simulator to connect and install its hierarchy.
        EXPECT_TRUE(wait_out(observer, text, 15s)) << observer.out() << "\n" << server_->err();
        return text;
    }

    TempDir tmp_;
    std::unique_ptr<ChildProcess> server_;
};

// Checks what a client gets on connecting: nothing when no simulation exists, and otherwise one
// greeting per installed simulation.
TEST_F(ControlChannel, GreetingCarriesEveryConnectedSimulationAndNothingWithoutOne) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    // No simulation yet: nothing is sent until a reply or a broadcast.
    auto quiet = client({"--wait-ms", "300"});
    // With no simulation, the 300 ms window must pass with no output and a normal exit code of 0.
    EXPECT_EQ(run_client(*quiet), 0) << quiet->err();
    EXPECT_EQ(quiet->out(), "");

    // Connected before any peer, so it sees each installation as a broadcast and can be used to
    // wait for it.
    auto observer = client({"--wait-ms", "30000"});
    // One after the other: the registry keeps the order of installation.
    auto peer5 = start_peer(5);
    // Waiting here before starting the second peer fixes the order in which the two are installed.
    observe_until_installed(*observer, 5);
    auto peer6 = start_peer(6, {"--hierarchy-id", "66"});
    observe_until_installed(*observer, 6);

    // Connects only after both installations, so its two messages are the greeting and nothing
    // else.
    auto late = client({"--messages", "2", "--wait-ms", "10000"});
    ASSERT_EQ(run_client(*late), 0) << late->err();
    auto got = lines(late->out());
    ASSERT_EQ(got.size(), 2u) << late->out();
    // Registry order; each greeting is a whole design hierarchy. The greeting keeps
    // the id inside the hierarchy, the broadcast the announced one.
    EXPECT_EQ(got[0].rfind(R"({"kind":"gotDesignHierarchy","simulationId":5,"name":"tb","startTime":)", 0),
              0u)
        << got[0];
    // Peer 6 was announced as 6 and the observer's broadcast was matched on 6, but its greeting
    // carries the 66 from inside its hierarchy.
    EXPECT_EQ(got[1].rfind(R"({"kind":"gotDesignHierarchy","simulationId":66,"name":"tb","startTime":)", 0),
              0u)
        << got[1];
    // The greeting is the whole hierarchy, not just a header.
    EXPECT_NE(got[0].find(R"("rootModules":[{"name":"tb")"), std::string::npos);
}

TEST_F(ControlChannel, RunControlReachesTheSimulatorByteForByteAndEveryClientSeesTheStates) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    auto first = client({"--wait-ms", "30000"});
    auto second = client({"--wait-ms", "30000"});
    // Peer 5 is started with "--report-every 0".
    auto peer = start_peer(5, {"--report-every", "0"});
    observe_until_installed(*first, 5);
    observe_until_installed(*second, 5);

    // Six requests 300 ms apart; the fifth uses the array form `["resumeSimulation",5,null]`
    // instead of an object.
    auto commander = client(
        {"--gap-ms", "300", "--wait-ms", "500", "--send", R"({"kind":"startSimulation","simulationId":5})",
         "--send", R"({"kind":"pauseSimulation","simulationId":5})", "--send",
         R"({"kind":"resumeSimulation","simulationId":5,"runTime":"+0300"})", "--send",
         R"({"kind":"startSimulation","simulationId":5,"runTime":"0"})", "--send",
         R"(["resumeSimulation",5,null])", "--send", R"({"kind":"stopSimulation","simulationId":5})"});
    EXPECT_EQ(run_client(*commander), 0) << commander->err();
    // "recv 02 " is the stop, the last request, so the peer's output is complete once it appears.
    ASSERT_TRUE(wait_out(*peer, "recv 02 ", 5s)) << peer->out();
    // Each request maps, in send order, to one frame, and the fixed byte prefixes must reach the
    // simulator unchanged; the array-form resume produces the same "0000 Run(" as the plain start.
    EXPECT_TRUE(in_order(peer->out(), {"recv 0000 Run(", "recv 01 Pause", "recv 0002ac02 Run(",
                                       "recv 000200 Run(", "recv 0000 Run(", "recv 02 Stop"}));
    // Exactly six frames, so no request was dropped or doubled.
    EXPECT_EQ(count(peer->out(), "recv "), 6u) << peer->out();

    ASSERT_TRUE(wait_out(*first, "simulationStopped", 5s)) << first->out();
    ASSERT_TRUE(wait_out(*second, "simulationStopped", 5s)) << second->out();
    auto states = run_states(first->out());
    // Both observers must see the same run-state sequence, not just the same first and last
    // states.
    EXPECT_EQ(states, run_states(second->out()));
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), "simulationStarted");
    EXPECT_EQ(states.back(), "simulationStopped");
    // Exact JSON bodies in order, so each broadcast carries only kind and simulationId.
    EXPECT_TRUE(in_order(first->out(), {R"({"kind":"simulationStarted","simulationId":5})",
                                        R"({"kind":"simulationPaused","simulationId":5})",
                                        R"({"kind":"simulationResumed","simulationId":5})",
                                        R"({"kind":"simulationStopped","simulationId":5})"}));
    // The commander's requests are not answered: it saw only its greeting and broadcasts.
    EXPECT_EQ(commander->out().find("gotReports"), std::string::npos);
}

// A scripted peer sends one report after it is started; an idle peer has none.
TEST_F(ControlChannel, ReportsAreAnsweredFromTheSimulation) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    auto observer = client({"--wait-ms", "30000"});
    TempDir scripts;
    auto script = scripts.path() / "reports.txt";
    {
        // The script is written and closed before the peer starts, so the peer reads the complete
        // file.
        std::FILE* f = std::fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The peer waits up to 15000 for a frame beginning 0000, the prefix the start request
        // produced in the run-control test, and only then sends the report and the started state.
        std::fputs(
            "send hierarchy\n"
            "expect 0000 within 15000\n"
            "send report 1500.2 Warning level \"high\" seen\n"
            "send started\n"
            "serve\n",
            f);
        std::fclose(f);
    }
    auto peer = start_peer(7, {"--script", script.string()});
    // Peer 8 is never started and never reports, so its reports list must be empty.
    auto idle_peer = start_peer(8);
    observe_until_installed(*observer, 7);
    observe_until_installed(*observer, 8);

    // Three messages: two greeting hierarchies and the reply for 8; the start for 7 gets no reply,
    // so it cannot be a fourth.
    auto asker = client({"--messages", "3", "--wait-ms", "10000", "--send",
                         R"({"kind":"getReports","simulationId":8})", "--send",
                         R"({"kind":"startSimulation","simulationId":7})"});
    // Greeting (two hierarchies), then the empty reports of 8; the start is not answered.
    ASSERT_EQ(run_client(*asker), 0) << asker->err();
    EXPECT_NE(asker->out().find(R"({"kind":"gotReports","simulationId":8,"reports":[]})"), std::string::npos)
        << asker->out();
    // The script sends the report before "started", so seeing this broadcast means the report has
    // already been sent.
    ASSERT_TRUE(wait_out(*observer, R"({"kind":"simulationStarted","simulationId":7})", 10s))
        << observer->out();

    // Three messages again: two greetings and the reports of 7.
    auto reader = client(
        {"--messages", "3", "--wait-ms", "10000", "--send", R"({"kind":"getReports","simulationId":7})"});
    ASSERT_EQ(run_client(*reader), 0) << reader->err();
    EXPECT_NE(
        reader->out().find(
            R"({"kind":"gotReports","simulationId":7,"reports":[{"time":{"physical":"1500","delta":"2"},)"
            R"("message":"level \"high\" seen","severity":"warning","file":"script.vhd","line":3,"column":1}]})"),
        std::string::npos)
        << reader->out();
}

TEST_F(ControlChannel, MarkerPositionOfAnUnknownSimulationIsAnsweredAndTheConnectionStays) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    // Five messages: three marker answers and two list broadcasts; the last request puts
    // simulationId before kind, so key order must not matter.
    auto c =
        client({"--messages", "5", "--wait-ms", "10000", "--send",
                R"({"kind":"getMarkerPosition","simulationId":99})", "--send",
                R"({"kind":"listTestbenches","workspaceRoot":"/nowhere","configPath":"/nowhere/x.toml"})",
                "--send", R"({"kind":"getMarkerPosition","simulationId":99})", "--send",
                R"({"simulationId":100,"kind":"getMarkerPosition"})"});
    ASSERT_EQ(run_client(*c), 0) << c->err();
    // The answers come in request order; the list job's two broadcasts come
    // whenever it is done, between them or after.
    std::vector<std::string> answers, broadcasts;
    // Sorted by whether the line is a marker answer, because the broadcasts can fall anywhere
    // between the answers.
    for (const auto& line : lines(c->out())) {
        (line.find("gotMarkerPosition") != std::string::npos ? answers : broadcasts).push_back(line);
    }
    // An unknown simulation gives a null marker instead of an error, and a repeated request gets a
    // repeated answer.
    EXPECT_EQ(answers,
              (std::vector<std::string>{R"({"kind":"gotMarkerPosition","simulationId":99,"marker":null})",
                                        R"({"kind":"gotMarkerPosition","simulationId":99,"marker":null})",
                                        R"({"kind":"gotMarkerPosition","simulationId":100,"marker":null})"}));
    // The unreadable config yields one diagnostic, followed by an empty test case list for the
    // same workspace root.
    EXPECT_EQ(
        broadcasts,
        (std::vector<std::string>{
            R"({"kind":"workspaceDiagnostics","workspaceRoot":"/nowhere","configPath":"/nowhere/x.toml","diagnostics":[{"message":"read testbench config /nowhere/x.toml"}]})",
            R"({"kind":"testcaseList","workspaceRoot":"/nowhere","testcaseList":[]})"}));
    std::string id = client_id_of(*c);
    // "Closed" is logged for a normal close too, so the next check is what shows no request
    // failed.
    EXPECT_TRUE(server_logged("Closed " + id));
    EXPECT_EQ(server_->err().find("Failed to handle incoming control message"), std::string::npos)
        << server_->err();
}

TEST_F(ControlChannel, AnUnknownSimulationEndsThatConnectionOnly) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    auto observer = client({"--wait-ms", "30000"});
    auto peer = start_peer(5, {"--report-every", "0"});
    observe_until_installed(*observer, 5);

    // Every kind of request that names a simulation; the server logs the id 4660, 0x1234, as the
    // zero-padded hex 00000000001234.
    const std::vector<std::string> requests{
        R"({"kind":"stopSimulation","simulationId":4660})",
        R"({"kind":"startSimulation","simulationId":4660,"runTime":"10"})",
        R"({"kind":"pauseSimulation","simulationId":4660})",
        R"({"kind":"resumeSimulation","simulationId":4660})", R"({"kind":"getReports","simulationId":4660})"};
    // Each request gets its own client, because the failure closes the connection that sent it.
    for (const auto& request : requests) {
        // Anything after the failing request is never carried out.
        auto bad = client({"--gap-ms", "50", "--wait-ms", "5000", "--send", request, "--send",
                           R"({"kind":"getMarkerPosition","simulationId":1})"});
        // The same exit code 3 the malformed-frame cases expect, where a normal run gives 0.
        EXPECT_EQ(run_client(*bad), 3) << request << "\n"
                                       << bad->err() << "\n--- server:\n"
                                       << server_->err();
        // The marker request sent 50 ms after the failing one must never be answered.
        EXPECT_EQ(bad->out().find("gotMarkerPosition"), std::string::npos) << bad->out();
        std::string id = client_id_of(*bad);
        EXPECT_TRUE(server_logged("Closed " + id)) << request;
        // The error must be logged before the close of the same client id.
        EXPECT_TRUE(in_order(
            server_->err(),
            {"ERROR quarrow::control::connection: Failed to handle incoming control message client_id=" + id +
                 " error=Simulation not found: 00000000001234",
             "INFO quarrow::control::connection: Closed " + id}));
    }
    // The simulator saw none of it, and the other client is still served.
    EXPECT_EQ(count(peer->out(), "recv "), 0u) << peer->out();
    // Sent only after all five failures, to show the server, the observer and the simulator still
    // work.
    auto pauser = client({"--wait-ms", "300", "--send", R"({"kind":"pauseSimulation","simulationId":5})"});
    EXPECT_EQ(run_client(*pauser), 0) << pauser->err();
    EXPECT_TRUE(wait_out(*observer, R"({"kind":"simulationPaused","simulationId":5})", 5s))
        << observer->out();
    // This pause is the first frame the peer ever receives, since none of the failed requests
    // reached it.
    EXPECT_TRUE(wait_out(*peer, "recv 01 Pause", 5s)) << peer->out();
}

// A simulation whose simulator has gone stays known: commands to it are logged
// as failed and the client's connection goes on.
TEST_F(ControlChannel, CommandsToAGoneSimulatorAreLoggedAndTheConnectionGoesOn) {
    // Checks a simulation whose simulator process has ended but which stays installed.
    ASSERT_NO_FATAL_FAILURE(start_server());
    auto observer = client({"--wait-ms", "30000"});
    auto peer = start_peer(5, {"--report-every", "0"});
    observe_until_installed(*observer, 5);
    peer->terminate();
    peer->wait(10s);
    // The server must have noticed the lost simulator before any command is sent, or the logged
    // failures could differ.
    ASSERT_TRUE(server_logged("simulator WebSocket read loop ended", 10s)) << server_->err();

    // The first command finds the connection closed and ends the simulator's
    // writer; the later ones find its queue closed.
    auto c = client({"--gap-ms", "300", "--messages", "3", "--wait-ms", "10000", "--send",
                     R"({"kind":"pauseSimulation","simulationId":5})", "--send",
                     R"({"kind":"stopSimulation","simulationId":5})", "--send",
                     R"({"kind":"resumeSimulation","simulationId":5,"runTime":"7"})", "--send",
                     R"({"kind":"getReports","simulationId":5})", "--send",
                     R"({"kind":"getMarkerPosition","simulationId":5})"});
    // Exit code 0: the connection was not ended by the failed commands.
    ASSERT_EQ(run_client(*c), 0) << c->err() << server_->err();
    auto got = lines(c->out());
    ASSERT_EQ(got.size(), 3u) << c->out();
    // got[0] is the greeting, which still carries simulation 5.
    EXPECT_EQ(got[1], R"({"kind":"gotReports","simulationId":5,"reports":[]})");
    EXPECT_EQ(got[2], R"({"kind":"gotMarkerPosition","simulationId":5,"marker":null})");
    // The resume is the last failing command, so waiting for its log makes the ordered check below
    // complete.
    ASSERT_TRUE(server_logged("Failed to resume simulation")) << server_->err();
    EXPECT_TRUE(in_order(
        server_->err(),
        {"ERROR quarrow::control::connection: Failed to stop simulation error=Failed to stop simulation",
         "ERROR quarrow::control::connection: Failed to resume simulation error=Failed to run simulation"}));
    // The failures are logged as failed commands, never as a failed control message, which is what
    // ends a connection.
    EXPECT_EQ(server_->err().find("Failed to handle incoming control message"), std::string::npos)
        << server_->err();
}

// One way of breaking a frame, with the log fragments it must produce.
struct MalformedCase {
    const char* name;
    std::vector<std::string> args;
    // Checked in order, as fragments of the server's standard error.
    std::vector<std::string>
        logged;  // after "<LEVEL> quarrow::control::connection: ", with client_id=ID replaced
    // Makes gtest print the case name instead of a dump of the struct.
    friend void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }
};

// Reuses the fixture's SetUp and helpers for each parameter.
class Malformed : public ControlChannel, public ::testing::WithParamInterface<MalformedCase> {};

std::string with_id(std::string text, const std::string& id) {
    // Replaces only the first "ID"; a fragment without one is returned unchanged, so "client_id=ID
    // error=" becomes "client_id=<id> error=".
    auto at = text.find("ID");
    if (at != std::string::npos) text.replace(at, 2, id);
    return text;
}

// One bad frame ends its reader, then its connection, with the logged reason.
TEST_P(Malformed, RequestEndsTheConnectionWithTheLoggedText) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    // A valid request comes before the bad frame, so the test can show it is answered and that the
    // one after is not.
    std::vector<std::string> args{"--gap-ms", "50",     "--wait-ms",
                                  "5000",     "--send", R"({"kind":"getMarkerPosition","simulationId":3})"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    // This request for simulation 4 must not be answered.
    args.insert(args.end(), {"--send", R"({"kind":"getMarkerPosition","simulationId":4})"});
    auto c = client(args);
    // Exit code 3 is the same one the unknown-simulation test expects for a closed connection.
    EXPECT_EQ(run_client(*c), 3) << c->err();
    // What came before the bad frame was answered; nothing after it.
    EXPECT_EQ(lines(c->out()),
              std::vector<std::string>{R"({"kind":"gotMarkerPosition","simulationId":3,"marker":null})"});
    std::string id = client_id_of(*c);
    ASSERT_TRUE(server_logged("Closed " + id)) << server_->err();
    std::vector<std::string> expected;
    // The case's fragments come first, then the three close lines every bad frame must produce, in
    // that order.
    for (const auto& l : GetParam().logged) expected.push_back(with_id(l, id));
    expected.push_back("INFO quarrow::control::connection: control WebSocket read loop ended client_id=" +
                       id);
    expected.push_back(
        "DEBUG quarrow::control::connection: Control message receiver has been disconnected client_id=" + id);
    expected.push_back("INFO quarrow::control::connection: Closed " + id);
    EXPECT_TRUE(in_order(server_->err(), expected));
}

// Case names come from the struct, so each case is listed under its own name, such as
// Frames/Malformed.not_json.
INSTANTIATE_TEST_SUITE_P(
    Frames, Malformed,
    ::testing::Values(
        MalformedCase{
            "not_json",
            {"--send", "nope"},
            {"ERROR quarrow::control::connection: could not deserialize message client_id=ID error=",
             " at line 1 column ", "message=nope"}},
        MalformedCase{
            "unknown_kind",
            {"--send", R"({"kind":"StopSimulation","simulationId":1})"},
            {"ERROR quarrow::control::connection: could not deserialize message client_id=ID error=",
             "StopSimulation", R"(message={"kind":"StopSimulation","simulationId":1})"}},
        MalformedCase{
            "run_time_as_number",
            {"--send", R"({"kind":"startSimulation","simulationId":1,"runTime":5})"},
            {"ERROR quarrow::control::connection: could not deserialize message client_id=ID error=",
             "a string-encoded u64"}},
        MalformedCase{"binary",
                      {"--send-binary", "01 02 ff"},
                      {"ERROR quarrow::control::connection: got message in wrong format client_id=ID "
                       "message=Binary([1, 2, 255])"}},
        MalformedCase{"ping",
                      {"--ping", "0a"},
                      {"ERROR quarrow::control::connection: got message in wrong format client_id=ID "
                       "message=Ping([10])"}},
        MalformedCase{"pong",
                      {"--pong"},
                      {"ERROR quarrow::control::connection: got message in wrong format client_id=ID "
                       "message=Pong([])"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A normal close by the client, checked through the full sequence of logged events.
TEST_F(ControlChannel, ClosingProperlyLogsTheEventsInOrder) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    auto c = client({"--wait-ms", "200", "--send", R"({"kind":"getMarkerPosition","simulationId":3})"});
    EXPECT_EQ(run_client(*c), 0) << c->err();
    std::string id = client_id_of(*c);
    ASSERT_TRUE(server_logged("Closed " + id)) << server_->err();
    // The connection is accepted, the disconnect is seen by the reader, the reader ends, the
    // receiver is dropped, and the connection is closed.
    EXPECT_TRUE(in_order(
        server_->err(),
        {"INFO quarrow::websocket_server: accepted control connection peer_address=127.0.0.1:",
         "INFO quarrow::control::connection: control client disconnected client_id=" + id,
         "INFO quarrow::control::connection: control WebSocket read loop ended client_id=" + id,
         "DEBUG quarrow::control::connection: Control message receiver has been disconnected client_id=" + id,
         "INFO quarrow::control::connection: Closed " + id}));
    // The writer is aborted while it waits.
    EXPECT_EQ(server_->err().find("control WebSocket write loop ended"), std::string::npos) << server_->err();
}

// A client that drops its connection while run-state broadcasts are flowing
// costs the others nothing, and the server still shuts down when idle.
TEST_F(ControlChannel, AClientVanishingMidBroadcastLeavesTheOthersServed) {
    // An idle time of two seconds lets the server exit within the 20 s wait at the end.
    ASSERT_NO_FATAL_FAILURE(start_server("2"));
    auto observer = client({"--wait-ms", "30000"});
    auto peer = start_peer(5, {"--report-every", "0"});
    observe_until_installed(*observer, 5);

    // 40 pause and resume pairs plus the start give 81 broadcasts.
    constexpr int kPairs = 40;
    // "--drop" makes this client disconnect abruptly after its 150 ms window while the broadcasts
    // are still coming.
    auto vanishing = client({"--wait-ms", "150", "--drop"});
    // A 5 ms gap keeps broadcasts flowing while the vanishing client leaves.
    std::vector<std::string> args{"--gap-ms", "5",      "--wait-ms",
                                  "300",      "--send", R"({"kind":"startSimulation","simulationId":5})"};
    for (int i = 0; i < kPairs; ++i) {
        args.insert(args.end(), {"--send", R"({"kind":"pauseSimulation","simulationId":5})", "--send",
                                 R"({"kind":"resumeSimulation","simulationId":5})"});
    }
    auto commander = client(args);
    // Both clients must end normally; the disconnecting one is checked first.
    EXPECT_EQ(run_client(*vanishing), 0) << vanishing->err();
    EXPECT_EQ(run_client(*commander), 0) << commander->err();

    // started, then a paused and a resumed per pair, in the simulator's order.
    auto expected_count = static_cast<std::size_t>(1 + 2 * kPairs);
    // The observer's output is pumped in 20 ms steps until 81 states have arrived, for at most 10
    // s.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (run_states(observer->out()).size() < expected_count &&
           std::chrono::steady_clock::now() < deadline) {
        observer->pump(20ms);
    }
    auto states = run_states(observer->out());
    // The count must be exact: no broadcast was lost or duplicated when the other client vanished.
    ASSERT_EQ(states.size(), expected_count) << observer->out();
    EXPECT_EQ(states.front(), "simulationStarted");
    // After the start, odd positions are paused and even ones resumed, so index 1 is paused, index
    // 2 resumed, and index 80 resumed.
    for (std::size_t i = 1; i < states.size(); ++i) {
        EXPECT_EQ(states[i], i % 2 ? "simulationPaused" : "simulationResumed") << i;
    }

    std::string gone = client_id_of(*vanishing);
    EXPECT_TRUE(server_logged("Closed " + gone)) << server_->err();

    // A newcomer is still greeted.
    auto newcomer = client({"--messages", "1", "--wait-ms", "5000"});
    EXPECT_EQ(run_client(*newcomer), 0) << newcomer->err();

    // Every connection has reported its end: with the last client gone the server
    // goes idle and exits on its own.
    observer.reset();
    // The result is empty if the server has not exited within 20 s.
    auto code = server_->wait(20s);
    ASSERT_TRUE(code.has_value()) << server_->err();
    EXPECT_EQ(*code, 0) << server_->err();
    // The idle shutdown must be the reason the server exited, and its exit code must be 0.
    EXPECT_NE(server_->err().find("no clients connected for 2s; shutting down quarrow"), std::string::npos)
        << server_->err();
}

}  // namespace
