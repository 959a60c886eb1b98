// The waveform endpoint under large and hostile requests, end to end: the real
// server, a stand-in simulator, and plain WebSocket clients. While one client
// sends what a careless or hostile front end could send, a second client of
// the same simulation keeps getting its answers, and the server's memory
// comes back once the request has been dealt with.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/e2e_text.hpp"
#include "support/json_text.hpp"
#include "support/plain_ws_client.hpp"
#include "support/process_memory.hpp"

namespace {

using namespace std::chrono_literals;
using quarrow::testing::ChildProcess;
using quarrow::testing::PlainWsClient;
using quarrow::testing::process_memory;
using quarrow::testing::repeated;
using quarrow::testing::TempDir;
using quarrow::testing::wait_out;
using quarrow::testing::wait_port_closed;
using quarrow::testing::wait_rss_at_most;

constexpr std::uint16_t kWaveformPort = 15109;
const std::string kInit7 = R"({"kind":"init","simulationId":7})";
// A direct query answered under the simulation's state lock.
const std::string kQuery = R"({"kind":"getGreatestDeltaAtPhysicalTime","time":"0"})";
const std::string kQueryAnswer = "getGreatestDeltaAtPhysicalTime";
// Far more than any answer takes on a loaded machine, far less than the
// seconds a client waited while another's request held the lock.
constexpr auto kPrompt = 1500ms;

// The server of a sanitizer build keeps freed memory in quarantine: its
// memory says nothing about ours.
#ifdef __SANITIZE_ADDRESS__
#define SKIP_MEMORY_CHECKS_UNDER_SANITIZER() GTEST_SKIP() << "memory is not measurable under the sanitizer"
#else
#define SKIP_MEMORY_CHECKS_UNDER_SANITIZER() (void)0
#endif

class HostileWaveform : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(wait_port_closed(15108, 30s) && wait_port_closed(kWaveformPort, 30s))
            << "a server from another test is still running";
        std::string why;
        server_ = quarrow::testing::start_own_server(tmp_, "30", "info", why);
        ASSERT_TRUE(server_) << why;
        peer_ = std::make_unique<ChildProcess>(
            quarrow::testing::simulator_peer_binary(),
            std::vector<std::string>{"--id", "7", "--announce-dir", (tmp_.path() / "tavrin").string(),
                                     "--print-port", "--lifetime", "100", "--report-every", "0"});
        ASSERT_TRUE(wait_out(*peer_, "announce ", 10s)) << peer_->err();
        bystander_ = attached_client();
        ASSERT_TRUE(bystander_);
    }

    std::unique_ptr<PlainWsClient> attached_client() {
        return quarrow::testing::attached_waveform_client(kWaveformPort, kInit7);
    }

    // The bystander's answer time to a direct query, however long it takes.
    std::optional<std::chrono::microseconds> bystander_round_trip(std::chrono::milliseconds timeout = 30s) {
        return bystander_->round_trip(kQuery, kQueryAnswer, timeout);
    }

    // The bystander is still answered promptly, and the server's memory is
    // back near `baseline` soon.
    void expect_served_and_memory_back(std::size_t baseline) {
        auto waited = bystander_round_trip();
        ASSERT_TRUE(waited) << server_->err();
        EXPECT_LT(*waited, kPrompt);
        auto after = wait_rss_at_most(server_->pid(), baseline + 16 * 1024, 5s);
        ASSERT_TRUE(after);
        EXPECT_LE(after->rss_kib, baseline + 16 * 1024) << "baseline " << baseline << " KiB";
    }

    std::size_t rss_kib() { return process_memory(server_->pid()).value().rss_kib; }
    std::size_t peak_kib() { return process_memory(server_->pid()).value().peak_kib; }

    TempDir tmp_;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> peer_;
    std::unique_ptr<PlainWsClient> bystander_;
};

TEST_F(HostileWaveform, RepeatedSubscriptionEntriesDoNotHoldOffOtherClients) {
    auto hostile = attached_client();
    ASSERT_TRUE(hostile);
    ASSERT_TRUE(bystander_round_trip());
    // 10,000 entries, each naming the whole 70-element vector (160 KB).
    const std::string request = std::string(R"({"kind":"subscribeToSignals","signals":[)") +
                                repeated(R"({"signalId":14})", 10'000) + "]}";
    ASSERT_TRUE(hostile->send_text(request));
    std::this_thread::sleep_for(100ms);  // the server has the request in hand
    auto waited = bystander_round_trip();
    ASSERT_TRUE(waited) << server_->err();
    EXPECT_LT(*waited, kPrompt);
    // The vector is tracked once: the simulator is asked for its 70 elements, once.
    for (int i = 0; i < 100 && peer_->out().find("TrackSignals") == std::string::npos; ++i) peer_->pump(50ms);
    auto again = hostile->round_trip(kQuery, kQueryAnswer, 30s);
    ASSERT_TRUE(again);
    EXPECT_LT(*again, kPrompt);
    EXPECT_EQ(quarrow::testing::count(peer_->out(), "TrackSignals"), 1u) << peer_->out();
}

TEST_F(HostileWaveform, AHugeIgnoredMemberTakesAFewTimesItsSizeAndIsGivenBack) {
    SKIP_MEMORY_CHECKS_UNDER_SANITIZER();
    ASSERT_TRUE(bystander_round_trip());
    std::this_thread::sleep_for(300ms);
    const std::size_t baseline = rss_kib();
    const std::size_t peak_before = peak_kib();
    // Just under the endpoint's message limit: an "init" whose ignored member
    // holds 3.5 million numbers.
    const std::string huge =
        std::string(R"({"kind":"init","simulationId":7,"x":[)") + repeated("0", 3'500'000) + "]}";
    auto hostile = attached_client();
    ASSERT_TRUE(hostile);
    ASSERT_TRUE(hostile->send_text(huge));
    // The request was read (a second "init" is only logged) and the client stays.
    ASSERT_TRUE(server_->wait_for_stderr("Double initialized connection", 10s)) << server_->err();
    ASSERT_TRUE(hostile->round_trip(kQuery, kQueryAnswer, 10s));
    const std::size_t size_kib = huge.size() / 1024;
    const std::size_t peak = peak_kib();
    EXPECT_LT(peak, std::max(peak_before, baseline) + 6 * size_kib)
        << "baseline " << baseline << " KiB, peak " << peak << " KiB for a " << size_kib << " KiB message";
    expect_served_and_memory_back(baseline);
}

TEST_F(HostileWaveform, AMessageOverTheLimitEndsOnlyItsConnection) {
    SKIP_MEMORY_CHECKS_UNDER_SANITIZER();
    auto hostile = attached_client();
    ASSERT_TRUE(hostile);
    const std::size_t baseline = rss_kib();
    // 16 MB: far beyond any real request.
    const std::string huge =
        std::string(R"({"kind":"init","simulationId":7,"x":[)") + repeated("0", 8'000'000) + "]}";
    hostile->send_text(huge);
    EXPECT_TRUE(hostile->closed_within(10s));
    EXPECT_TRUE(server_->wait_for_stderr("error receiving message from waveform client", 5s))
        << server_->err();
    expect_served_and_memory_back(baseline);
}

TEST_F(HostileWaveform, ARefusedMessageCannotWriteLinesIntoTheLog) {
    auto hostile = attached_client();
    ASSERT_TRUE(hostile);
    const std::string forged = "2026-01-01T00:00:00.000000Z ERROR quarrow: forged line";
    hostile->send_text(std::string("{\"kind\":\"init\"\n") + forged);
    EXPECT_TRUE(hostile->closed_within(10s));
    ASSERT_TRUE(server_->wait_for_stderr("could not deserialize message", 5s)) << server_->err();
    ASSERT_TRUE(server_->wait_for_stderr("read loop ended", 5s));
    // The text is on the refusal's own line, its line end escaped.
    EXPECT_NE(server_->err().find("message={\"kind\":\"init\"\\n" + forged), std::string::npos)
        << server_->err();
    for (const auto& line : quarrow::testing::lines(server_->err()))
        EXPECT_NE(line.rfind(forged, 0), 0u) << line;
}

// --- an expanded time with a hostile number of delta cycles ---------------

// A second simulation (id 8) whose signal 1 changes at 5000 fs at delta 0 and
// again at `delta`: expanding 5000 at glitch factor 1 shows delta + 1 delta
// cycles. The stand-in sends the events once the server tracks the signal.
class HostileExpansion : public HostileWaveform, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    static constexpr const char* kInit8 = R"({"kind":"init","simulationId":8})";

    std::unique_ptr<ChildProcess> start_expansion_peer(std::uint64_t delta) {
        const auto path = tmp_.path() / "expansion.txt";
        std::ofstream(path) << "send hierarchy\n"
                            << "expect 03010100 within 60000\n"  // TrackSignals([SignalElementId(1[0])])
                            << "send events 0 6000 1:0@1000=0 1:0@5000=1 1:0@5000." << delta << "=0\n"
                            << "serve\n";
        auto peer = std::make_unique<ChildProcess>(
            quarrow::testing::simulator_peer_binary(),
            std::vector<std::string>{"--id", "8", "--announce-dir", (tmp_.path() / "tavrin").string(),
                                     "--print-port", "--lifetime", "100", "--report-every", "0", "--script",
                                     path.string()});
        EXPECT_TRUE(wait_out(*peer, "announce ", 10s)) << peer->err();
        return peer;
    }

    // Shows signal 1 from 4845 fs at one fs per bin over 1000 bins, with
    // glitch factor 1.
    static bool show_signal(PlainWsClient& c) {
        return c.send_text(R"({"kind":"subscribeToSignals","signals":[{"signalId":1,"elementIndex":0}]})") &&
               c.send_text(
                   R"({"kind":"visibleSignals","visibleSignals":[{"signalId":1,"elementIndex":0}]})") &&
               c.send_text(R"({"kind":"glitchBinningFactor","glitchBinningFactor":"1"})") &&
               c.send_text(R"({"kind":"visibleWaveformSection","section":{"startPhysical":"4845",)"
                           R"("binningFactor":"1","canvasWidth":1000}})");
    }
    static void drain(PlainWsClient& c) {
        while (c.next_text(300ms)) {
        }
    }
};

TEST_P(HostileExpansion, IsDrawnWithinTheCanvasAndLeavesNothingBehind) {
    const std::string expand = R"({"kind":"expandedPhysicalTime","time":"5000"})";
    auto peer8 = start_expansion_peer(GetParam());
    auto neighbour = quarrow::testing::attached_waveform_client(kWaveformPort, kInit8);
    auto hostile = quarrow::testing::attached_waveform_client(kWaveformPort, kInit8);
    ASSERT_TRUE(neighbour && hostile);
    ASSERT_TRUE(show_signal(*hostile));
    // The events have arrived and been drawn.
    ASSERT_TRUE(hostile->next_of_kind("newSimulationTime", 30s)) << peer8->out() << server_->err();
    drain(*hostile);
    ASSERT_TRUE(neighbour->round_trip(kQuery, kQueryAnswer, 10s));
    const std::size_t baseline = rss_kib();

    ASSERT_TRUE(hostile->send_text(expand));
    auto waited = neighbour->round_trip(kQuery, kQueryAnswer, 30s);
    ASSERT_TRUE(waited) << server_->err();
    EXPECT_LT(*waited, kPrompt);
    // The expanded time's tiles come, and they are few: the delta cycles are
    // binned coarser until they fit the canvas.
    auto update = hostile->next_of_kind("newTilesMetaData", 10s);
    ASSERT_TRUE(update) << server_->err();
    EXPECT_GE(quarrow::testing::count(*update, R"("isExpanded":true)"), 1u) << *update;
    EXPECT_LE(quarrow::testing::count(*update, R"("startIndex")"), 12u) << *update;
    EXPECT_LT(update->size(), 8192u);
    EXPECT_EQ(server_->err().find("task ended with an error"), std::string::npos) << server_->err();
    // The client stays served.
    ASSERT_TRUE(hostile->round_trip(kQuery, kQueryAnswer, 10s));

    // A client that expands the time and leaves at once leaves nothing running.
    {
        auto leaving = quarrow::testing::attached_waveform_client(kWaveformPort, kInit8);
        ASSERT_TRUE(leaving && show_signal(*leaving));
        ASSERT_TRUE(leaving->next_of_kind("newTilesMetaData", 10s));
        ASSERT_TRUE(leaving->send_text(expand));
    }
    ASSERT_TRUE(server_->wait_for_stderr("waveform WebSocket read loop ended", 10s));
    hostile.reset();
    auto answered = neighbour->round_trip(kQuery, kQueryAnswer, 30s);
    ASSERT_TRUE(answered);
    EXPECT_LT(*answered, kPrompt);
    auto after = wait_rss_at_most(server_->pid(), baseline + 16 * 1024, 5s);
    ASSERT_TRUE(after);
    EXPECT_LE(after->rss_kib, baseline + 16 * 1024) << "baseline " << baseline << " KiB";
    EXPECT_LE(peak_kib(), baseline + 64 * 1024) << "baseline " << baseline << " KiB";
}

// 2^63 - 1 and a delta next to 2^64: the last delta cycles a u64 holds.
INSTANTIATE_TEST_SUITE_P(Deltas, HostileExpansion,
                         ::testing::Values(std::uint64_t{9223372036854775807u},
                                           std::uint64_t{18446744073709551614u}),
                         [](const auto& info) { return info.index == 0 ? "Delta2To63" : "DeltaNear2To64"; });

}  // namespace
