// The waveform channel end to end: the real server, a stand-in simulator and
// stand-in front ends on both endpoints, over real sockets.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/e2e_text.hpp"

namespace {

using namespace std::chrono_literals;
using quarrow::testing::ChildProcess;
using quarrow::testing::count;
using quarrow::testing::frontend_client_binary;
using quarrow::testing::in_order;
using quarrow::testing::json_lines;
using quarrow::testing::lines;
using quarrow::testing::of_kind;
using quarrow::testing::simulator_peer_binary;
using quarrow::testing::TempDir;
using quarrow::testing::wait_out;
using quarrow::testing::wait_port_closed;

const std::string kInit7 = R"({"kind":"init","simulationId":7})";
const std::string kStatus = R"({"kind":"simulationStatus","simulationStatus":0,"simulationTime":"0"})";

class WaveformChannel : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion here skips the test body, so no test runs against a server left over
        // from another test still holding port 15108 or 15109.
        ASSERT_TRUE(wait_port_closed(15108, 30s) && wait_port_closed(15109, 30s))
            << "a server from another test is still running";
        std::string why;
        // The debug level for quarrow::waveform::connection is what makes the server print the
        // DEBUG "receiver has been disconnected" lines that connection_ended and ReadErrors wait
        // for.
        server_ =
            quarrow::testing::start_own_server(tmp_, "30", "info,quarrow::waveform::connection=debug", why);
        ASSERT_TRUE(server_) << why;
    }

    // A stand-in simulator with id 7; with a script, it runs that script.
    std::unique_ptr<ChildProcess> start_peer(const std::string& script = {}) {
        // The announce directory lies inside this test's own temp dir, so each test's peer is
        // separate from every other test's peer.
        std::vector<std::string> args{"--id",
                                      "7",
                                      "--announce-dir",
                                      (tmp_.path() / "tavrin").string(),
                                      "--print-port",
                                      "--lifetime",
                                      "100",
                                      "--report-every",
                                      "0"};
        // With a script, script.txt in the temp dir is written afresh on each call and passed with
        // --script; without one the peer runs with no --script argument.
        if (!script.empty()) {
            auto path = tmp_.path() / "script.txt";
            std::FILE* f = std::fopen(path.c_str(), "w");
            EXPECT_NE(f, nullptr);
            std::fputs(script.c_str(), f);
            std::fclose(f);
            args.insert(args.end(), {"--script", path.string()});
        }
        // Nothing is connected to the server until the peer has printed "announce ", which it gets
        // up to 10 s to do.
        auto peer = std::make_unique<ChildProcess>(simulator_peer_binary(), args);
        EXPECT_TRUE(wait_out(*peer, "announce ", 10s)) << peer->err();
        // Installed once a control client is greeted with its hierarchy.
        auto observer = control({"--messages", "1", "--wait-ms", "15000"});
        // The peer is returned only after this control client exits with 0, so callers open
        // waveform clients only after the simulation is installed.
        EXPECT_EQ(run(*observer), 0) << observer->err() << server_->err();
        return peer;
    }

    // The same client binary serves both channels; only the leading --waveform makes it speak the
    // waveform protocol, and control() leaves it out.
    std::unique_ptr<ChildProcess> waveform(std::vector<std::string> args) {
        args.insert(args.begin(), "--waveform");
        return std::make_unique<ChildProcess>(frontend_client_binary(), args);
    }
    std::unique_ptr<ChildProcess> control(std::vector<std::string> args) {
        return std::make_unique<ChildProcess>(frontend_client_binary(), args);
    }
    // The client's exit code, with a 30 s limit: the tests expect 0 for a normal end and 3 when
    // the server drops the connection.
    int run(ChildProcess& c) { return quarrow::testing::run_client(c, 30s); }
    static std::string client_id_of(ChildProcess& c) { return quarrow::testing::client_id_of(c); }
    bool server_logged(const std::string& text, std::chrono::milliseconds timeout = 5s) {
        return server_->wait_for_stderr(text, timeout);
    }
    // The client's connection task has ended (its clean-up is done).
    bool connection_ended(const std::string& id) {
        // Either receiver's disconnect line counts; because of ||, the second is waited for only
        // after the first has timed out, so this can take up to twice the 5 s default.
        return server_logged("Waveform message receiver has been disconnected client_id=" + id) ||
               server_logged("Simulation event receiver has been disconnected client_id=" + id);
    }

    // Members are destroyed in reverse order of declaration, so server_ goes before the temp dir
    // it was started in.
    TempDir tmp_;
    std::unique_ptr<ChildProcess> server_;
};

// The good client sends the init and waits for one message; each bad client sends a wrong first
// message and then one more request.
TEST_F(WaveformChannel, TheStatusIsTheFirstMessageAndABadStartIsRefusedSilently) {
    auto peer = start_peer();
    auto good = waveform({"--messages", "1", "--wait-ms", "10000", "--send", kInit7});
    ASSERT_EQ(run(*good), 0) << good->err() << server_->err();
    // Exactly one line: the status, with nothing before it.
    EXPECT_EQ(good->out(), kStatus + "\n");

    struct Bad {
        const char* name;
        std::string first;
    };
    for (const auto& bad : {Bad{"visible_signals_first", R"({"kind":"visibleSignals","visibleSignals":[]})"},
                            Bad{"unknown_simulation", R"({"kind":"init","simulationId":99})"}}) {
        // The socket stays open until the client's next request, which finds
        // nobody to take it and drops the connection.
        auto c = waveform({"--gap-ms", "100", "--wait-ms", "500", "--send", bad.first, "--send",
                           R"({"kind":"getGreatestDeltaAtPhysicalTime","time":"0"})"});
        // Exit code 3 and empty output mean the refused client got no status and no error message,
        // only the dropped connection.
        EXPECT_EQ(run(*c), 3) << bad.name << c->err();
        EXPECT_EQ(c->out(), "") << bad.name;
    }
    // One failure report per refused client, naming only the outermost context.
    const std::string refused =
        "ERROR quarrow::websocket_server: error accepting connection error=error accepting waveform "
        "connection\n";
    // Polls the server's stderr in 50 ms pumps, at most 100 times (5 s), until both refusal lines
    // have appeared.
    for (int i = 0; i < 100 && count(server_->err(), refused) < 2; ++i) server_->pump(50ms);
    EXPECT_EQ(count(server_->err(), refused), 2u) << server_->err();
    // Nothing was registered with the simulation for them.
    EXPECT_EQ(count(peer->out(), "TrackSignals"), 0u);
}

// One malformed or closing frame sent after a good init, with the server log line it must cause
// and the client's expected exit code.
struct ReadErrorCase {
    const char* name;
    std::vector<std::string> args;  // after the init
    std::string logged;             // "ID" stands for the client id
    int exit_code;
};

// Deriving from the fixture gives every case its own server and peer, so the log lines searched
// for belong to that case's client alone.
class ReadErrors : public WaveformChannel, public ::testing::WithParamInterface<ReadErrorCase> {};

TEST_P(ReadErrors, EndTheConnectionWithTheirLogEvents) {
    auto peer = start_peer();
    std::vector<std::string> args{"--gap-ms", "200", "--wait-ms", "1000", "--send", kInit7};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    auto c = waveform(args);
    EXPECT_EQ(run(*c), GetParam().exit_code) << c->err();
    const std::string id = client_id_of(*c);
    // The log lines are checked only once the connection has ended, so all three are in stderr
    // before in_order looks.
    ASSERT_TRUE(connection_ended(id)) << server_->err();
    std::string logged = GetParam().logged;
    // Every "ID" in the expected text is replaced with the client's real id before matching.
    for (auto at = logged.find("ID"); at != std::string::npos; at = logged.find("ID"))
        logged.replace(at, 2, id);
    // The case's own line must come before the read loop's end, which must come before the
    // receiver's disconnect.
    EXPECT_TRUE(in_order(
        server_->err(),
        {logged, "INFO quarrow::waveform::connection: waveform WebSocket read loop ended client_id=" + id,
         "DEBUG quarrow::waveform::connection: Waveform message receiver has been disconnected "
         "client_id=" +
             id}));
    // Whatever ends the connection, the status sent after the init is still the client's first
    // line.
    EXPECT_EQ(lines(c->out()).front(), kStatus);
}

// The "name" field becomes each case's test name; only proper_close ends with exit 0, every other
// frame ends the connection with 3.
INSTANTIATE_TEST_SUITE_P(
    Frames, ReadErrors,
    ::testing::Values(
        ReadErrorCase{"not_json",
                      {"--send", "nope"},
                      "ERROR quarrow::waveform::connection: could not deserialize message client_id=ID err=",
                      3},
        ReadErrorCase{"unknown_kind",
                      {"--send", R"({"kind":"Init","simulationId":7})"},
                      "message={\"kind\":\"Init\",\"simulationId\":7}",
                      3},
        ReadErrorCase{"binary",
                      {"--send-binary", "01 02 ff"},
                      "ERROR quarrow::waveform::connection: got message in wrong format client_id=ID "
                      "message=Binary([1, 2, 255])",
                      3},
        ReadErrorCase{"ping",
                      {"--ping", "0a"},
                      "ERROR quarrow::waveform::connection: got message in wrong format client_id=ID "
                      "message=Ping([10])",
                      3},
        ReadErrorCase{"proper_close",
                      {},
                      "INFO quarrow::waveform::connection: waveform client disconnected client_id=ID",
                      0}),
    [](const auto& info) { return std::string(info.param.name); });

// Values of a composite and a scalar signal from known events: subscribed
// values in the three representations, greatest delta, transitions, value
// search, status bar, the statistics update and an update touching nothing.
TEST_F(WaveformChannel, QueriesAnswerFromTheStoredEvents) {
    // 0xa5 on bits(7 downto 0), element 0 the most significant; clk 0, 1, then 0 at delta 3.
    auto peer = start_peer(
        "send hierarchy\n"
        "expect-any within 15000\n"
        "send events 0 5000 1:0@0=0 1:0@1000=1 1:0@2000.3=0 6:0@0=1 6:1@0=0 6:2@0=1 6:3@0=0 6:4@0=0 6:5@0=1 "
        "6:6@0=0 6:7@0=1\n"
        "sleep 2500\n"
        "send events 5000 6000\n"
        "serve\n");
    // Asked four times, once after each representation change, so the same stored values are shown
    // in each representation.
    const std::string values_at_3000 =
        R"({"kind":"getSubscribedSignalValues","time":{"physical":"3000","delta":"0"}})";
    // Requests go 300 ms apart; the first two come before any subscription, the later
    // greatest-delta request after the events have arrived.
    auto c = waveform(
        {"--gap-ms",
         "300",
         "--wait-ms",
         "800",
         "--send",
         kInit7,
         "--send",
         R"({"kind":"getSubscribedSignalValues","time":{"physical":"0","delta":"0"}})",
         "--send",
         R"({"kind":"getGreatestDeltaAtPhysicalTime","time":"2000"})",
         "--send",
         R"({"kind":"subscribeToSignals","signals":[{"signalId":1},{"signalId":6}]})",
         "--send",
         values_at_3000,
         "--send",
         R"({"kind":"changeArrayRepresentation","data":{"id":6,"representation":1}})",
         "--send",
         values_at_3000,
         "--send",
         R"({"kind":"changeArrayRepresentation","data":{"id":6,"representation":2}})",
         "--send",
         values_at_3000,
         "--send",
         R"({"kind":"changeArrayRepresentation","data":{"id":6,"representation":7}})",
         "--send",
         values_at_3000,
         "--send",
         R"({"kind":"getGreatestDeltaAtPhysicalTime","time":"2000"})",
         "--send",
         R"({"kind":"findTransition","data":{"currentTime":"1000","selectedSignals":[{"signalId":1,"elementIndex":0}],"reverse":false}})",
         "--send",
         R"({"kind":"findTransition","data":{"currentTime":"2000","selectedSignals":[{"signalId":1,"elementIndex":0}],"reverse":false}})",
         "--send",
         R"({"kind":"getNextTimestampOfValue","value":{"currentPhysicalTime":"0","query":"1","reverse":false,"frontendEntryIdentifiers":[7],"signalSubscriptionRequests":[{"signalId":1,"elementIndex":0}]}})",
         "--send",
         R"({"kind":"getStatusBarValue","request":{"element":{"signalId":6},"time":{"physical":"10","delta":"0"}}})",
         "--send",
         R"({"kind":"subscribeToSignals","signals":[{"signalId":1,"elementIndex":0}]})"});
    ASSERT_EQ(run(*c), 0) << c->err() << server_->err();
    const std::string out = c->out();
    // Even in a long exchange the status comes before any answer.
    EXPECT_EQ(json_lines(out).front(), kStatus);

    // Before any subscription: nothing subscribed, no delta.
    EXPECT_TRUE(in_order(
        out, {R"({"kind":"gotSubscribedSignalValues","values":[]})",
              R"({"kind":"getGreatestDeltaAtPhysicalTime","time":{"physical":"2000","delta":"0"}})"}));

    // The events update brings the statistics of every touched element.
    auto updates = of_kind(out, "simulationInformationUpdate");
    // The events update is the first simulationInformationUpdate; it carries element 1[0] with its
    // three values at 0, 1000 and 2000 fs.
    ASSERT_FALSE(updates.empty()) << out;
    EXPECT_NE(
        updates.front().find(
            R"({"element":{"signalId":1,"elementIndex":0},"valueLimits":null,"firstTimestamp":"0","latestTimestamp":"2000","numberTrackedValues":3})"),
        std::string::npos)
        << updates.front();
    // The 5000 fs time is announced before the update that carries the statistics.
    EXPECT_TRUE(in_order(out, {R"({"kind":"newSimulationTime","physicalTime":"5000"})",
                               R"({"kind":"simulationInformationUpdate","signals":[)"}));
    // An update that touches no tracked signal still moves the time, with no signals.
    EXPECT_TRUE(in_order(out, {R"({"kind":"newSimulationTime","physicalTime":"6000"})",
                               R"({"kind":"simulationInformationUpdate","signals":[]})"}));
    // A subscription to an element with events is answered with its statistics at once.
    EXPECT_EQ(
        updates.back(),
        R"({"kind":"simulationInformationUpdate","signals":[{"element":{"signalId":1,"elementIndex":0},"valueLimits":null,"firstTimestamp":"0","latestTimestamp":"2000","numberTrackedValues":3}]})");

    // Composites first, then elements; binary, signed, unsigned, and an unknown number as binary.
    const std::string elements =
        R"({"element":{"signalId":1,"elementIndex":0},"value":"0"},{"element":{"signalId":6,"elementIndex":0},"value":"1"},)"
        R"({"element":{"signalId":6,"elementIndex":1},"value":"0"},{"element":{"signalId":6,"elementIndex":2},"value":"1"},)"
        R"({"element":{"signalId":6,"elementIndex":3},"value":"0"},{"element":{"signalId":6,"elementIndex":4},"value":"0"},)"
        R"({"element":{"signalId":6,"elementIndex":5},"value":"1"},{"element":{"signalId":6,"elementIndex":6},"value":"0"},)"
        R"({"element":{"signalId":6,"elementIndex":7},"value":"1"}]})";
    // Five answers: the empty one before subscribing, then the four at 3000 fs with the default
    // representation and representations 1, 2 and 7.
    auto subscribed = of_kind(out, "gotSubscribedSignalValues");
    ASSERT_EQ(subscribed.size(), 5u) << out;
    // Every answer starts with the composite 6, so it comes before the nine elements whose values
    // follow.
    const std::string head =
        R"({"kind":"gotSubscribedSignalValues","values":[{"element":{"signalId":6},"value":")";
    EXPECT_EQ(subscribed[1], head + "10100101\"}," + elements);
    // Representation 1 reads the same bits as a signed number and representation 2 as an unsigned
    // one.
    EXPECT_EQ(subscribed[2], head + "-91\"}," + elements);
    EXPECT_EQ(subscribed[3], head + "165\"}," + elements);
    EXPECT_EQ(subscribed[4], head + "10100101\"}," + elements);
    // Representation 7 is not known; the answer stays binary and the server logs the value it
    // rejected.
    EXPECT_TRUE(server_logged("Tried to create ArrayRepresentation from unknown value: 7")) << server_->err();

    // The first greatest-delta answer, sent before the events arrived, is delta 0; the later one
    // is 3 from the 2000.3 event. The search forward from 1000 finds that change, the search from
    // 2000 finds none, and "1" is first seen at 1000.
    EXPECT_TRUE(in_order(
        out, {R"({"kind":"getGreatestDeltaAtPhysicalTime","time":{"physical":"2000","delta":"0"}})",
              R"({"kind":"getGreatestDeltaAtPhysicalTime","time":{"physical":"2000","delta":"3"}})",
              R"({"kind":"nextTransition","transition":{"physical":"2000","delta":"3"}})",
              R"({"kind":"nextTransition","transition":null})",
              R"({"kind":"gotNextTimestampOfValue","result":{"frontendIdentifier":7,"timestamp":"1000"}})",
              R"({"kind":"gotStatusBarValue","value":"10100101"})"}));
    // None of the requests, the unknown representation included, made the server fail to handle a
    // message.
    EXPECT_EQ(server_->err().find("Failed to handle incoming waveform message"), std::string::npos)
        << server_->err();
}

// A section over subscribed signals brings their tiles: the metadata, then
// the bytes, which the stand-in decodes per signal into draw elements.
TEST_F(WaveformChannel, ASectionBringsTheTilesOfTheVisibleSignals) {
    // The same events as the query test, and the peer then keeps serving.
    auto peer = start_peer(
        "send hierarchy\n"
        "expect-any within 15000\n"
        "send events 0 5000 1:0@0=0 1:0@1000=1 1:0@2000.3=0 6:0@0=1 6:1@0=0 6:2@0=1 6:3@0=0 6:4@0=0 6:5@0=1 "
        "6:6@0=0 6:7@0=1\n"
        "serve\n");
    // The options drive the client through subscribing to 1[0] and signal 6, asking for section
    // 0,100,100, placing the marker at 1500 named edge and taking focus.
    auto c = waveform({"--attach", "7", "--gap-ms", "300", "--wait-ms", "1000", "--subscribe", "1:0,6",
                       "--section", "0,100,100", "--marker", "1500,edge", "--focus"});
    ASSERT_EQ(run(*c), 0) << c->err() << server_->err();
    const std::string out = c->out();
    // The metadata with binning factor 100 comes first, then the decoded tiles: three draw
    // elements for clk, one for the vector.
    EXPECT_TRUE(in_order(
        out,
        {R"({"kind":"newTilesMetaData","data":{"binningFactor":"100","startTime":"0","recreatedSignals":[)",
         "binary ", "  tile recreated 1[0] #0: logicU8, width 255, collapsed, 3 elements, 16 label bytes",
         R"(    x=0 w=10 flags=0x0 first=0 last=0 seen=0x001 label="0")",
         R"(    x=10 w=10 flags=0x0 first=0 last=1 seen=0x002 label="1")",
         "  tile recreated 6 #0: stringLiteral, width 255, collapsed, 1 elements, 16 label bytes",
         R"(    x=0 w=50 flags=0x0 label="10100101")"}));
    // The marker at 1500 fs: clk is 1 there, the vector unchanged.
    EXPECT_NE(
        out.find(
            R"({"kind":"gotSelectedValues","values":[{"element":{"signalId":1,"elementIndex":0},"value":"1"},{"element":{"signalId":6},"value":"10100101"}]})"),
        std::string::npos)
        << out;
}

// The focused client's marker is what the control channel reports; it goes
// when that client leaves.
TEST_F(WaveformChannel, FocusedMarkerIsSharedWithTheControlChannel) {
    // Only the focused client's marker, 1500.2 named edge, should be reported; the other client's
    // marker at 9 fs must never be.
    auto peer = start_peer();
    const std::string ask = R"({"kind":"getMarkerPosition","simulationId":7})";
    auto focused =
        waveform({"--gap-ms", "100", "--wait-ms", "3000", "--send", kInit7, "--send",
                  R"({"kind":"setWaveformClientFocused"})", "--send",
                  R"({"kind":"setMarkerTime","time":{"physical":"1500","delta":"2"},"name":"edge"})"});
    auto other = waveform({"--gap-ms", "100", "--wait-ms", "3000", "--send", kInit7, "--send",
                           R"({"kind":"setMarkerTime","time":{"physical":"9","delta":"0"}})"});
    // Once the focused client prints its status, the 800 ms sleep gives both clients' 100
    // ms-spaced requests time to reach the server.
    ASSERT_TRUE(wait_out(*focused, kStatus, 10s));
    std::this_thread::sleep_for(800ms);
    auto asker = control({"--messages", "2", "--wait-ms", "10000", "--send", ask});
    // Of the asker's two messages the reply is the last line.
    ASSERT_EQ(run(*asker), 0) << asker->err();
    EXPECT_EQ(
        lines(asker->out()).back(),
        R"({"kind":"gotMarkerPosition","simulationId":7,"marker":{"logical":{"physical":"1500","delta":"2"},"name":"edge"}})");

    // The focused client runs out its 3 s wait and leaves; the marker is asked for again only
    // after its connection task has ended.
    ASSERT_EQ(run(*focused), 0);
    ASSERT_TRUE(connection_ended(client_id_of(*focused))) << server_->err();
    auto after = control({"--messages", "2", "--wait-ms", "10000", "--send", ask});
    ASSERT_EQ(run(*after), 0) << after->err();
    // Leaving cleared the marker although the other client, which never took focus, is still
    // connected.
    EXPECT_EQ(lines(after->out()).back(), R"({"kind":"gotMarkerPosition","simulationId":7,"marker":null})");
    EXPECT_EQ(run(*other), 0);
}

// Two clients on one element share one tracking request; the one that leaves
// takes only its own subscription; a client subscribed to nothing still hears
// of every update.
TEST_F(WaveformChannel, ClientsShareAnElementAndUpdatesReachTheOnesLeft) {
    auto peer = start_peer();
    const std::string subscribe =
        R"({"kind":"subscribeToSignals","signals":[{"signalId":1,"elementIndex":0}]})";
    // The leaving client waits only 600 ms and the others 8 s, so it is gone before the simulation
    // runs.
    auto leaving = waveform({"--gap-ms", "200", "--wait-ms", "600", "--send", kInit7, "--send", subscribe});
    auto staying = waveform({"--gap-ms", "200", "--wait-ms", "8000", "--send", kInit7, "--send", subscribe});
    auto bystander = waveform({"--wait-ms", "8000", "--send", kInit7});
    ASSERT_EQ(run(*leaving), 0) << leaving->err();
    ASSERT_TRUE(connection_ended(client_id_of(*leaving))) << server_->err();
    // After the first TrackSignals another 300 ms of output is read, so a second request would be
    // counted too.
    ASSERT_TRUE(wait_out(*peer, "TrackSignals", 5s)) << peer->out();
    peer->pump(300ms);
    // Two subscribers to 1[0] gave exactly one tracking request.
    EXPECT_EQ(count(peer->out(), "TrackSignals"), 1u) << peer->out();

    // Three steps of the stand-in: events up to 2000000 fs.
    auto runner = control(
        {"--wait-ms", "300", "--send", R"({"kind":"startSimulation","simulationId":7,"runTime":"3000000"})"});
    // The run is started from the control channel; the waveform clients only watch its updates.
    ASSERT_EQ(run(*runner), 0) << runner->err();
    ASSERT_TRUE(wait_out(*staying, R"({"kind":"newSimulationTime","physicalTime":"2000000"})", 10s))
        << staying->out() << server_->err();
    ASSERT_TRUE(wait_out(*bystander, R"({"kind":"newSimulationTime","physicalTime":"2000000"})", 10s))
        << bystander->out();
    EXPECT_TRUE(in_order(
        staying->out(),
        {R"({"kind":"newSimulationTime","physicalTime":"2000000"})",
         R"({"kind":"simulationInformationUpdate","signals":[{"element":{"signalId":1,"elementIndex":0},)"}));
    // The bystander subscribed to nothing, yet its update after 2000000 fs names 1[0] just as the
    // staying client's does.
    EXPECT_TRUE(in_order(
        bystander->out(),
        {R"({"kind":"newSimulationTime","physicalTime":"2000000"})",
         R"({"kind":"simulationInformationUpdate","signals":[{"element":{"signalId":1,"elementIndex":0},)"}));
    // The leaving client took away only its own subscription, so the shared element stayed tracked
    // while the staying client kept it.
    EXPECT_EQ(count(peer->out(), "UntrackSignals"), 0u) << peer->out();
}

}  // namespace
