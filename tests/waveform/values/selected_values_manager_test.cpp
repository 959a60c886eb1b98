// The selected-values manager: which signals each pass sends (the rule
// ladder), the values at the marker, and the task's two-message rhythm.
#include "waveform/selected_values_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/runtime_fixture.hpp"
#include "tests/waveform/tile_manager/fake_simulation.hpp"

namespace quarrow::waveform {
namespace {

using protocol::WaveformMessageFromQuarrow;
using tavrin::LogicalTime;
using testing::el;
using testing::FakeSimulation;
using testing::kUntracked;
using testing::kVector;
using testing::whole;

using Ids = std::vector<FrontendSignalId>;

// Reduces a pass's result to its element ids in order, keeping "no message" (nullopt) apart from a
// message with an empty list, so the case tables can compare ids alone.
std::optional<Ids> elements(const std::optional<std::vector<SelectedValue>>& values) {
    if (!values) return std::nullopt;
    Ids out;
    for (const auto& v : *values) out.push_back(v.element);
    return out;
}

// Each builder below fills one field of a fresh record and leaves the rest at their defaults, so a
// record changes only what it names.
SelectedValuesPending marker(std::uint64_t physical) {
    SelectedValuesPending p;
    p.marker_time = LogicalTime{physical, 0};
    return p;
}
SelectedValuesPending sim_time(std::uint64_t physical) {
    SelectedValuesPending p;
    p.simulation_time = LogicalTime{physical, 0};
    return p;
}
SelectedValuesPending visible(Ids ids) {
    SelectedValuesPending p;
    p.visible_signals = std::move(ids);
    return p;
}
SelectedValuesPending added(Ids ids) {
    SelectedValuesPending p;
    p.added = std::move(ids);
    return p;
}
SelectedValuesPending removed(Ids ids) {
    SelectedValuesPending p;
    p.removed = std::move(ids);
    return p;
}
// The change covers the whole of the signal, the same id the bucket records for
// change_representation.
SelectedValuesPending representation(std::uint32_t signal) {
    SelectedValuesPending p;
    p.representation_changed = {whole(signal)};
    return p;
}
// Optional fields of b replace those of a only when set, and the lists are appended, so repeated
// ids stay in the record; binning_factor is not carried over from b, which is why the values test
// sets it after merging.
SelectedValuesPending merged(SelectedValuesPending a, const SelectedValuesPending& b) {
    if (b.marker_time) a.marker_time = b.marker_time;
    if (b.simulation_time) a.simulation_time = b.simulation_time;
    if (b.visible_signals) a.visible_signals = b.visible_signals;
    a.added.insert(a.added.end(), b.added.begin(), b.added.end());
    a.removed.insert(a.removed.end(), b.removed.begin(), b.removed.end());
    a.representation_changed.insert(a.representation_changed.end(), b.representation_changed.begin(),
                                    b.representation_changed.end());
    return a;
}

// Subscribed 1, 2, 3 and the vector; 1, 2 and the vector visible; simulation
// at 1000; marker at 100; the visible values sent (visible_sent set).
std::vector<SelectedValuesPending> visible_sent_state() {
    // The first record subscribes, shows and sets the simulation time in one pass; the second
    // moves the marker to 100, after which the cases starting here expect visible_sent set and a
    // follow-up that sends el(3).
    return {merged(sim_time(1000), merged(added({el(1), el(2), el(3), whole(kVector)}),
                                          visible({el(1), el(2), whole(kVector)}))),
            marker(100)};
}
// The same after the follow-up pass (visible_sent cleared).
std::vector<SelectedValuesPending> followed_up_state() {
    // An empty record is the follow-up pass: it sends the subscribed signals that are not visible
    // and clears visible_sent.
    auto s = visible_sent_state();
    s.push_back({});
    return s;
}

// Each case replays its records on a fresh manager over the same simulation, then checks which
// elements the next pass sends (nullopt when no message goes out) and the visible_sent flag
// afterwards.
TEST(SelectedValuesRules, WhichSignalsAPassSends) {
    struct Case {
        std::string name;
        std::vector<SelectedValuesPending> before;
        SelectedValuesPending record;
        std::optional<Ids> sent;
        bool visible_sent_after;
    };
    const Case cases[] = {
        {"first simulation time on a fresh manager: all visible (none yet)", {}, sim_time(1000), Ids{}, true},
        {"its follow-up: subscribed but not visible (none yet)", {sim_time(1000)}, {}, Ids{}, false},
        {"then nothing", {sim_time(1000), {}}, {}, std::nullopt, false},
        {"marker moved: every visible signal, in set order", followed_up_state(), marker(200),
         Ids{el(1), el(2), whole(kVector)}, true},
        {"follow-up after a marker move: the subscribed signals not visible",
         visible_sent_state(),
         {},
         Ids{el(3)},
         false},
        {"marker set to the time it has", followed_up_state(), marker(100), std::nullopt, false},
        {"new data while the marker lies before the known end", followed_up_state(), sim_time(1100),
         std::nullopt, false},
        {"new data with the marker at the known end",
         [] {
             // The marker is moved to 1000, the time the simulation was advanced to, and its
             // follow-up run, so the next simulation time counts as new data at the marker.
             auto s = followed_up_state();
             s.push_back(marker(1000));
             s.push_back({});
             return s;
         }(),
         sim_time(1100), Ids{el(1), el(2), whole(kVector)}, true},
        {"new subscriptions, in list order", followed_up_state(), added({el(5), el(4)}), Ids{el(5), el(4)},
         false},
        {"subscriptions named again, in one request or several: one value each", followed_up_state(),
         merged(added({el(5), whole(kVector), el(5), whole(kVector)}), added({el(4), el(5)})),
         Ids{el(5), whole(kVector), el(4)}, false},
        {"newly visible signals once the visible values were sent", visible_sent_state(),
         visible({el(1), el(4), el(2), el(5), whole(kVector)}), Ids{el(4), el(5)}, true},
        {"newly visible signals before the visible values were sent", followed_up_state(),
         visible({el(1), el(4), el(2), whole(kVector)}), std::nullopt, false},
        {"representation change of a visible vector after the visible values", visible_sent_state(),
         representation(kVector), Ids{whole(kVector)}, true},
        {"representation change of a hidden vector after the visible values: an empty list",
         visible_sent_state(), merged(visible({el(1)}), representation(kVector)), Ids{}, true},
        {"representation change of a hidden vector before the visible values", followed_up_state(),
         merged(visible({el(1)}), representation(kVector)), Ids{whole(kVector)}, false},
        {"an unsubscribe alone", followed_up_state(), removed({el(3)}), std::nullopt, false},
        {"an unsubscribe then a follow-up", visible_sent_state(), removed({el(3)}), Ids{}, false},
        {"signals the simulation does not track are left out", followed_up_state(),
         added({el(kUntracked), el(6)}), Ids{el(6)}, false},
    };
    // The simulation stands at 1000 for every case, the time the sim_time(1000) records report.
    FakeSimulation sim(6);
    sim.advance(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager per case keeps one case's state out of the next.
        SelectedValuesManager m(sim.state);
        // Results of the setup passes are dropped; only the last pass is checked.
        for (const auto& r : c.before) (void)m.collect_waveform_buffers(r);
        EXPECT_EQ(elements(m.collect_waveform_buffers(c.record)), c.sent);
        EXPECT_EQ(m.visible_sent(), c.visible_sent_after);
    }
}

TEST(SelectedValuesRules, ValuesAtTheMarkerWithItsBinningFactor) {
    FakeSimulation sim(2);
    using Ev = tavrin::from_simulator::Event;
    // Signal 1 holds 42 from time 10 and -7 from 20 (stored as the unsigned bit pattern); signal 2
    // holds 1 at 10, 0 at (20, 0) and 1 again at (20, 1).
    sim.append(
        {{{1, 0}, std::vector<Ev>{{{10, 0}, 42}, {{20, 0}, static_cast<std::uint64_t>(std::int64_t{-7})}}},
         {{2, 0}, std::vector<Ev>{{{10, 0}, 1}, {{20, 0}, 0}, {{20, 1}, 1}}}},
        {100, 0});
    SelectedValuesManager m(sim.state);
    // One pass sets the simulation end, both visible signals and a marker at 15, between the first
    // and second events, so it reads 42 and 1.
    auto first = merged(merged(sim_time(100), visible({el(1), el(2)})), marker(15));
    first.binning_factor = 3;
    auto values = m.collect_waveform_buffers(first);
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(*values, (std::vector<SelectedValue>{{el(1), "42"}, {el(2), "1"}}));
    // The binning factor the record carried is kept by the manager.
    EXPECT_EQ(m.binning_factor(), 3u);
    // At (20, 0) the bit is 0, at (20, 1) it is 1 again; before 10 nothing.
    struct At {
        LogicalTime marker;
        std::optional<std::string> int_text, bit_text;
    };
    // These records carry only a marker, so the visible signals kept from the first pass are sent
    // each time; a marker at 5 precedes every event and yields no value for either signal.
    for (const At& at :
         {At{{20, 0}, "-7", "0"}, At{{20, 1}, "-7", "1"}, At{{5, 0}, std::nullopt, std::nullopt}}) {
        SelectedValuesPending r;
        r.marker_time = at.marker;
        values = m.collect_waveform_buffers(r);
        ASSERT_TRUE(values.has_value());
        EXPECT_EQ(*values, (std::vector<SelectedValue>{{el(1), at.int_text}, {el(2), at.bit_text}}))
            << at.marker.physical << "." << at.marker.delta;
    }
}

// The last visible list wins and added ids append in call order; none of the first four calls
// raises the bucket, while after the later ones it is raised.
TEST(SelectedValuesBucket, ModifyOperationsMergeAndOnlySomeWake) {
    SelectedValuesUpdateBucket bucket;
    bucket.set_visible_signals({el(1)});
    bucket.set_visible_signals({el(2)});
    bucket.remove_signals({el(3)});
    bucket.set_binning_factor(9);
    EXPECT_FALSE(bucket.is_raised());
    bucket.add_signals({el(4)});
    bucket.add_signals({el(5)});
    bucket.change_representation(kVector);
    bucket.set_marker_time({7, 1});
    bucket.set_simulation_time({9, 0});
    EXPECT_TRUE(bucket.is_raised());
    SelectedValuesPending expected;
    expected.visible_signals = Ids{el(2)};
    expected.removed = {el(3)};
    expected.binning_factor = 9;
    expected.added = {el(4), el(5)};
    expected.representation_changed = {whole(kVector)};
    expected.marker_time = LogicalTime{7, 1};
    expected.simulation_time = LogicalTime{9, 0};
    EXPECT_EQ(bucket.take(), expected);
    EXPECT_FALSE(bucket.has_pending());
}

class SelectedValuesTask : public quarrow::testing::RuntimeFixture {};

// The task answers each trigger with two messages, visible values then the hidden subscribed ones,
// and keeps running and logging once its queue is closed.
TEST_F(SelectedValuesTask, MarkerMoveSendsVisibleThenOthersAndClosedQueueIsLogged) {
    FakeSimulation sim(4);
    sim.advance(500);
    auto bucket = std::make_shared<SelectedValuesUpdateBucket>();
    auto [tx, rx] = runtime::unbounded_queue<WaveformMessageFromQuarrow>();
    // rx by name: clang 14 cannot capture a structured binding.
    const auto next = [&, &rx = rx]() {
        return runtime_->block_on([&]() -> runtime::Task<Ids> {
            auto receiving = rx.receive();
            auto message = co_await std::move(receiving);
            Ids out;
            if (!message) co_return out;
            for (const auto& v : std::get<WaveformMessageFromQuarrow::GotSelectedValues>(message->v).values)
                out.push_back(v.element);
            co_return out;
        }());
    };
    // What the connection hands over before the task starts.
    bucket->set_visible_signals({el(1), el(2)});
    bucket->add_signals({el(1), el(2), el(3)});
    bucket->set_simulation_time(sim.time());
    auto task = SelectedValuesManager::spawn(ex(), SelectedValuesManager(sim.state), bucket, tx);
    // el(1) and el(2) are visible and go first; el(3) is only subscribed and comes in the
    // follow-up.
    EXPECT_EQ(next(), (Ids{el(1), el(2)}));
    EXPECT_EQ(next(), (Ids{el(3)}));
    bucket->set_marker_time({50, 0});
    EXPECT_EQ(next(), (Ids{el(1), el(2)}));
    EXPECT_EQ(next(), (Ids{el(3)}));
    // The pass after the follow-up sends nothing: the next message is the next marker's.
    bucket->set_marker_time({60, 0});
    EXPECT_EQ(next(), (Ids{el(1), el(2)}));
    EXPECT_EQ(next(), (Ids{el(3)}));

    simulation::testing::LogCapture log;
    // Dropping the receiver closes the queue, so every later send fails.
    rx.reset();
    bucket->set_marker_time({70, 0});
    // The task goes on: it logs every pass it cannot send.
    for (int i = 0; i < 200 && log.messages(log::Level::Error).size() < 2; ++i)
        runtime_->block_on(quarrow::testing::sleep_for(std::chrono::milliseconds(5)));
    const auto errors = log.messages(log::Level::Error);
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(errors[0], "Failed to send SelectedValues to waveform client");
    // Every error is logged under the manager's target with its message alone.
    for (const auto& e : log.at_least(log::Level::Error)) {
        EXPECT_EQ(e.target, "quarrow::waveform::selected_values_manager");
        EXPECT_TRUE(e.fields.empty());
    }
    testing::abort_and_wait(*runtime_, task);
    EXPECT_TRUE(task.finished());
}

// With one worker thread, a pass whose buffer is locked elsewhere must leave
// that thread to the other tasks while it waits; an abort in the middle of
// the pass leaves the job that still runs safe (the sanitizer run shows it).
TEST(SelectedValuesOffWorker, APassWaitingOnABufferLeavesTheWorkerFree) {
    // A runtime with a single worker thread: any job posted to it runs only while no pass occupies
    // that thread.
    FakeSimulation sim(2);
    sim.advance(500);
    auto rt = std::move(runtime::Runtime::build(1)).take();
    auto bucket = std::make_shared<SelectedValuesUpdateBucket>();
    auto [tx, rx] = runtime::unbounded_queue<WaveformMessageFromQuarrow>();
    // Polls from the test thread, outside the runtime, for up to 5000 × 1 ms = 5 s before
    // reporting a failure.
    const auto next = [&rx = rx]() {  // by name: clang 14 cannot capture a structured binding
        for (int i = 0; i < 5000; ++i) {
            if (auto m = rx.try_receive())
                return std::get<WaveformMessageFromQuarrow::GotSelectedValues>(m->v).values;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "no gotSelectedValues";
        return std::vector<SelectedValue>{};
    };
    bucket->set_visible_signals({el(2), el(1)});
    bucket->add_signals({el(2), el(1)});
    bucket->set_simulation_time(sim.time());
    auto task = SelectedValuesManager::spawn(rt->executor(), SelectedValuesManager(sim.state), bucket, tx);
    // Both subscribed signals are visible, so the first pass sends two values and its follow-up an
    // empty list.
    EXPECT_EQ(next().size(), 2u);
    EXPECT_TRUE(next().empty());
    // A separate manager computes the expected values at marker 250, in the visible order el(2),
    // el(1).
    const auto expected = SelectedValuesManager(sim.state).collect_waveform_buffers(
        merged(merged(sim_time(500), visible({el(2), el(1)})), marker(250)));
    ASSERT_TRUE(expected.has_value());

    for (const bool abort_midway : {false, true}) {
        SCOPED_TRACE(abort_midway ? "aborted midway" : "completed");
        // Holding el(1)'s buffer lock makes the task's pass wait for it.
        const auto buffer = sim.state->lock("test")->find_waveform(el(1));
        ASSERT_TRUE(buffer);
        auto held = buffer->lock("test");
        bucket->set_marker_time({abort_midway ? 300u : 250u, 0});
        // Waits until the task has taken the record, i.e. its pass has started and is blocked on
        // the buffer.
        for (int i = 0; i < 5000 && bucket->has_pending(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The probe can run only if the waiting pass has left the single worker free; 5 s is the
        // allowed wait.
        std::promise<void> probe;
        auto probed = probe.get_future();
        boost::asio::post(rt->executor(), [&probe] { probe.set_value(); });
        EXPECT_EQ(probed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        // The abort comes first and the unlock after, so the awaited job is still running when the
        // task is aborted.
        if (abort_midway) {
            // The task ends once the job it awaits has finished.
            task.abort();
            held.unlock();
            testing::abort_and_wait(*rt, task);
            EXPECT_TRUE(task.finished());
        } else {
            held.unlock();
            EXPECT_EQ(next(), *expected);  // visible signals in set order
            EXPECT_TRUE(next().empty());
        }
        // Blocks until the probe has run, so the posted job never touches probe after it leaves
        // scope, even when wait_for timed out.
        probed.wait();
    }
    rt->shutdown();
}

}  // namespace
}  // namespace quarrow::waveform
