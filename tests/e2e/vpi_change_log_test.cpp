// The VPI plug-in's hand-over of value changes: the simulation thread logs raw
// values and tracking orders, the link thread turns the logs into element
// changes. Whatever the logs' sizes and wherever a batch is cut (at a step or
// within one), the changes, their order, times and deltas must be the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "change_log.hpp"
#include "design.hpp"

namespace nubra_vpi {
void PrintTo(const Change& c, std::ostream* os) {
    *os << "{slot " << c.slot << " @" << c.physical << "." << c.delta << " = " << c.value << "}";
}
}  // namespace nubra_vpi

namespace {

using nubra_vpi::Change;
using nubra_vpi::ChangeLog;
using nubra_vpi::ChangeRecorder;
using nubra_vpi::LoggedBatch;
using nubra_vpi::RawBatch;
using nubra_vpi::ValueForm;
using tavrin::LogicalTime;
using tavrin::PhysicalTime;

// s: a bit (1), v: four std_logic (2), i: a 32-bit integer (3), t: a
// std_logic read as text (4).
tavrin::DesignHierarchy hierarchy() {
    tavrin::DesignHierarchy h;
    tavrin::Module top;
    top.name = "tb";
    top.signals = {{"s", 1, nubra_vpi::signal_type_of(1, false)},
                   {"v", 2, nubra_vpi::signal_type_of(4, true)},
                   {"i", 3, nubra_vpi::signal_type_of(32, false)},
                   {"t", 4, nubra_vpi::signal_type_of(1, false)}};
    h.root_modules.push_back(std::move(top));
    return h;
}

std::vector<std::byte> bytes(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}
std::vector<std::byte> number(std::uint64_t v) {
    std::vector<std::byte> out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}
std::vector<std::byte> text(const std::string& s) {
    std::vector<std::byte> out(s.size());
    std::memcpy(out.data(), s.data(), s.size());
    return out;
}

void put(ChangeLog& log, std::uint32_t signal, PhysicalTime t, ValueForm form,
         const std::vector<std::byte>& v) {
    std::memcpy(log.value(signal, t, form, v.size()), v.data(), v.size());
}

// What the simulation thread does, one callback or order at a time, and the
// time it has seen by then.
struct Op {
    PhysicalTime seen;
    std::function<void(ChangeLog&)> apply;
};
Op track(PhysicalTime t, std::uint32_t signal, std::uint32_t element, std::uint32_t slot) {
    return {t, [=](ChangeLog& l) { l.track(signal, element, slot); }};
}
Op untrack(PhysicalTime t, std::uint32_t signal, std::uint32_t element) {
    return {t, [=](ChangeLog& l) { l.untrack(signal, element); }};
}
// A value after a change.
Op value(PhysicalTime t, std::uint32_t signal, ValueForm form, std::vector<std::byte> v) {
    return {t, [=](ChangeLog& l) { put(l, signal, t, form, v); }};
}
// Where newly tracked elements stand.
Op current(PhysicalTime t, std::uint32_t signal, ValueForm form, std::vector<std::byte> v,
           std::vector<std::uint32_t> elements) {
    return {t, [=](ChangeLog& l) { l.current(signal, t, form, v.data(), v.size(), elements); }};
}
// Time passes without a change.
Op idle(PhysicalTime t) {
    return {t, [](ChangeLog&) {}};
}

// The batches the recorder makes when the log is handed over after the ops
// whose indices `cuts` holds (and after the last).
std::vector<RawBatch> record(const std::vector<Op>& ops, const std::vector<std::size_t>& cuts,
                             std::size_t capacity = 1 << 16) {
    ChangeRecorder recorder(hierarchy());
    std::vector<RawBatch> batches;
    LoggedBatch batch;
    batch.log.reserve(capacity);
    for (std::size_t i = 0; i < ops.size(); ++i) {
        ops[i].apply(batch.log);
        const bool last = i + 1 == ops.size();
        if (!last && std::find(cuts.begin(), cuts.end(), i) == cuts.end()) continue;
        batch.seen = ops[i].seen;
        // Handed over as the link does it: moved, and its log cleared and
        // taken again for a later batch.
        LoggedBatch handed = std::move(batch);
        batch = LoggedBatch{};
        RawBatch out;
        if (recorder.take(handed, out)) batches.push_back(std::move(out));
        handed.log.clear();
        batch.log = std::move(handed.log);
    }
    return batches;
}

std::vector<Change> all_changes(const std::vector<RawBatch>& batches) {
    std::vector<Change> out;
    for (const auto& b : batches) out.insert(out.end(), b.changes.begin(), b.changes.end());
    return out;
}

// Consecutive batches meet: each starts where the one before ended.
void expect_chained(const std::vector<RawBatch>& batches) {
    LogicalTime end{};
    for (const auto& b : batches) {
        EXPECT_EQ(b.time_range.start, end);
        EXPECT_LE(b.time_range.start, b.time_range.end);
        end = b.time_range.end;
    }
}

// Tracking, the values where tracked elements stand, changes in several
// deltas of one time, values out of range or of another width, an element
// that changes while untracked and is tracked again: in every form a value
// can be logged in.
TEST(VpiChangeLog, TheChangesAreTheSameWhereverTheLogIsCut) {
    const std::uint64_t minus_two = 0xFFFFFFFEu;
    const std::vector<Op> ops{
        track(0, 1, 0, 0),
        track(0, 2, 0, 1),
        track(0, 2, 2, 2),
        track(0, 3, 0, 3),
        track(0, 4, 0, 4),
        current(0, 1, ValueForm::Bits, bytes({0}), {0}),
        current(0, 2, ValueForm::Levels, bytes({0, 1, 2, 3}), {0, 2}),
        current(0, 3, ValueForm::Number, number(5), {0}),
        current(0, 4, ValueForm::Text, text("U"), {0}),
        // 10 fs: element 1 of v is not tracked; s changes twice; v(2) again in the next delta.
        value(10, 2, ValueForm::Levels, bytes({0, 4, 3, 3})),
        value(10, 1, ValueForm::Bits, bytes({1})),
        value(10, 1, ValueForm::Bits, bytes({0})),
        value(10, 2, ValueForm::Levels, bytes({0, 4, 2, 3})),
        // A level out of range is remembered, not recorded; a value of another width is no value of v.
        value(10, 2, ValueForm::Levels, bytes({9, 4, 2, 3})),
        value(10, 2, ValueForm::Levels, bytes({0, 4, 2})),
        value(10, 3, ValueForm::Number, number(5)),
        value(10, 3, ValueForm::Number, number(minus_two)),
        value(10, 4, ValueForm::Text, text("H")),
        value(10, 4, ValueForm::Text, text("L")),
        // 20 fs: v(2) changes untracked, then is tracked again from where it stands.
        untrack(10, 2, 2),
        value(20, 2, ValueForm::Levels, bytes({0, 4, 5, 3})),
        track(20, 2, 2, 2),
        current(20, 2, ValueForm::Levels, bytes({0, 4, 5, 3}), {2}),
        value(20, 2, ValueForm::Levels, bytes({0, 4, 5, 2})),
        idle(25),
        value(30, 1, ValueForm::Bits, bytes({1})),
        idle(35),
    };
    const std::vector<Change> expected{
        {0, 0, 0, 2},
        {1, 0, 0, 0},
        {2, 0, 0, 2},
        {3, 0, 0, 5},
        {4, 0, 0, 0},
        {2, 0, 10, 3},
        {0, 0, 10, 3},
        {0, 1, 10, 2},
        {2, 1, 10, 2},
        {3, 1, 10, minus_two},
        {4, 1, 10, 7},
        {4, 2, 10, 6},
        {1, 0, 20, 0},
        {2, 0, 20, 5},  // v(0) left 9 (out of range) for 0; v(2)
                        // where it stands
        {0, 0, 30, 3},
    };

    std::vector<std::vector<std::size_t>> cut_sets{{}};  // one log
    for (std::size_t step : {1u, 2u, 3u, 5u}) {
        std::vector<std::size_t> cuts;
        for (std::size_t i = 0; i < ops.size(); i += step) cuts.push_back(i);
        cut_sets.push_back(cuts);
    }
    for (std::size_t i = 0; i < ops.size(); ++i) cut_sets.push_back({i});
    for (const auto& cuts : cut_sets) {
        SCOPED_TRACE(testing::PrintToString(cuts));
        const auto batches = record(ops, cuts);
        EXPECT_EQ(all_changes(batches), expected);
        expect_chained(batches);
        ASSERT_FALSE(batches.empty());
        EXPECT_EQ(batches.back().time_range.end, (LogicalTime{35, 0}));
    }
    // A batch with nothing new (no change, no later time) is not sent.
    const auto one_by_one = record(ops, cut_sets[1]);
    EXPECT_LT(one_by_one.size(), ops.size());
}

// A step far larger than the log's reserve: the log grows and the batch is cut
// within the step, and the deltas run on across the cut.
TEST(VpiChangeLog, ABurstWithinOneStepOutgrowsTheLogAndIsCutWithoutLosingDeltas) {
    constexpr int kToggles = 1000;
    std::vector<Op> ops;
    for (std::uint32_t e = 0; e < 4; ++e) ops.push_back(track(0, 2, e, e));
    ops.push_back(current(0, 2, ValueForm::Levels, bytes({2, 2, 2, 2}), {0, 1, 2, 3}));
    for (int k = 0; k < kToggles; ++k) {
        const int level = k % 2 == 0 ? 3 : 2;
        ops.push_back(value(5, 2, ValueForm::Levels, bytes({level, level, level, level})));
    }
    ops.push_back(value(6, 2, ValueForm::Levels, bytes({2, 2, 2, 3})));

    const std::size_t first_toggle = 5;
    for (const std::vector<std::size_t>& cuts :
         {std::vector<std::size_t>{}, {first_toggle + 499}, {first_toggle + 1, first_toggle + 700}}) {
        SCOPED_TRACE(testing::PrintToString(cuts));
        const auto batches = record(ops, cuts, 64);
        ASSERT_EQ(batches.size(), cuts.size() + 1);
        expect_chained(batches);
        const auto changes = all_changes(batches);
        ASSERT_EQ(changes.size(), 4u + 4u * kToggles + 1u);
        for (std::uint32_t e = 0; e < 4; ++e) EXPECT_EQ(changes[e], (Change{e, 0, 0, 2}));
        for (int k = 0; k < kToggles; ++k) {
            for (std::uint32_t e = 0; e < 4; ++e) {
                const Change want{e, static_cast<std::uint32_t>(k), 5, k % 2 == 0 ? 3u : 2u};
                ASSERT_EQ(changes[4 + 4 * k + e], want) << "toggle " << k;
            }
        }
        EXPECT_EQ(changes.back(), (Change{3, 0, 6, 3}));
        // A batch cut within the step ends at its last delta.
        if (!cuts.empty()) {
            EXPECT_EQ(batches[0].time_range.end, (LogicalTime{5, cuts[0] - first_toggle}));
        }
    }
}

// A new peer's tracking starts afresh: the changes of the batch so far go, and
// only the elements tracked again are recorded from then on.
TEST(VpiChangeLog, AResetDropsTheBatchSoFarAndEveryTrackedElement) {
    const std::vector<Op> ops{
        track(0, 2, 0, 0),
        track(0, 2, 1, 1),
        current(0, 2, ValueForm::Levels, bytes({2, 2, 2, 2}), {0, 1}),
        value(10, 2, ValueForm::Levels, bytes({3, 3, 2, 2})),
        {20, [](ChangeLog& l) { l.reset(); }},
        track(20, 2, 1, 1),
        current(20, 2, ValueForm::Levels, bytes({3, 3, 2, 2}), {1}),
        value(30, 2, ValueForm::Levels, bytes({2, 2, 2, 2})),
    };
    const std::vector<Change> after_reset{{1, 0, 20, 3}, {1, 0, 30, 2}};
    // The reset and what came before it in one batch: only what follows is left.
    EXPECT_EQ(all_changes(record(ops, {})), after_reset);
    // A batch sent before the reset keeps its changes.
    const std::vector<Change> before_reset{{0, 0, 0, 2}, {1, 0, 0, 2}, {0, 0, 10, 3}, {1, 0, 10, 3}};
    std::vector<Change> both = before_reset;
    both.insert(both.end(), after_reset.begin(), after_reset.end());
    EXPECT_EQ(all_changes(record(ops, {3})), both);
}

}  // namespace
