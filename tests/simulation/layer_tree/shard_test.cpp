/*
 * Exercises Shard<Bit>, which holds a run of one signal's events. create and append consume events
 * from the front of a batch span; once the shard is full they take only the rest of the current
 * physical time, and the first later time closes it. A closed shard keeps its events as one zstd
 * frame and decodes them on demand until try_offload drops the copy; an open one keeps a decoded
 * tail, may seal segments, and can be compacted into a frame. Query tests run over four shard
 * states through a parameterized fixture. Failure tests read the store's log through a captured
 * sink and use detail hooks that inject compression failures.
 */
#include "simulation/layer_tree/shard.hpp"

#include <malloc.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "tavrin/src/from_simulator.hpp"
#include "telemetry/log.hpp"

namespace quarrow::simulation::layer_tree {

// Returns the shard's compressed_ byte vector by reference, so the corruption test can change the
// stored frame in place.
struct ShardTestAccess {
    template <typename T>
    static std::vector<std::uint8_t>& compressed(Shard<T>& s) {
        return s.compressed_;
    }
};

namespace {

using signal_values::Bit;
using signal_values::LayerBin;
using RawEvent = tavrin::from_simulator::Event;
using Batch = std::span<const RawEvent>;

// Collects the log events of the store.
class CaptureSink : public log::Sink {
public:
    // One captured record: its level, target and message, plus the value of its error field, left
    // empty when the record has none.
    struct Line {
        log::Level level;
        std::string target;
        std::string message;
        std::string error;
    };
    // Appends under the mutex. If a record carries several error fields, the last one is kept.
    void write(const log::Record& r) override {
        std::lock_guard lock(mutex);
        Line line{r.level, std::string(r.target), std::string(r.message), {}};
        for (const auto& f : r.fields)
            if (f.name == "error") line.error = f.value;
        lines.push_back(std::move(line));
    }
    std::mutex mutex;
    std::vector<Line> lines;
};

// Installs a logger with a default Filter and this sink alone, and returns the sink so the test
// can read its lines. Each call builds a fresh sink, so a test sees only the lines logged after
// its own call.
CaptureSink* capture_log() {
    auto sink = std::make_unique<CaptureSink>();
    CaptureSink* raw = sink.get();
    std::vector<std::unique_ptr<log::Sink>> sinks;
    sinks.push_back(std::move(sink));
    log::install(log::Filter{}, std::move(sinks));
    return raw;  // kept alive by the logger
}

// Events at the given physical times; deltas count up within one physical time.
std::vector<RawEvent> events_at(const std::vector<std::uint64_t>& physicals, std::uint64_t first_delta = 0) {
    std::vector<RawEvent> out;
    for (std::uint64_t p : physicals) {
        // A repeated physical time continues from the previous event's delta, and a new one starts
        // at first_delta. For {5, 5, 7} this gives (5, 0), (5, 1), (7, 0). Each value is the
        // physical time's low bit.
        const std::uint64_t d =
            !out.empty() && out.back().time.physical == p ? out.back().time.delta + 1 : first_delta;
        out.push_back(RawEvent{{p, d}, p & 1});
    }
    return out;
}

// create returns no shard for an empty batch and leaves the span as it was.
TEST(ShardCreate, EmptyBatchGivesNoShard) {
    std::vector<RawEvent> none;
    Batch batch(none);
    EXPECT_EQ(Shard<Bit>::create(batch, 10), nullptr);
    EXPECT_TRUE(batch.empty());
}

TEST(ShardCreate, BrokenCallsStopWithTheirMessage) {
    std::vector<RawEvent> none;
    Batch empty(none);
    try {
        // Building a shard directly from an empty span throws instead of returning null.
        Shard<Bit> s(empty, 4);
        FAIL() << "a shard without events was built";
    } catch (const InvariantViolation& e) {
        EXPECT_STREQ(e.what(), "Shard was empty");
    }
    const auto events = events_at({1, 2, 3});
    Batch batch(events);
    // Capacity 1 takes (1, 0) and closes on (2, 0), the first later step.
    auto closed = Shard<Bit>::create(batch, 1);
    ASSERT_FALSE(closed->is_open());
    try {
        closed->append(batch);
        FAIL() << "a closed shard took events";
    } catch (const InvariantViolation& e) {
        EXPECT_STREQ(e.what(), "Tried to append events on a closed shard");
    }
    // The refused append leaves the closed shard's count at 1.
    EXPECT_EQ(closed->count(), 1u);
}

struct CloseCase {
    const char* name;
    std::uint64_t capacity;
    std::vector<std::uint64_t> initial;   // the batch of Shard::new
    std::vector<std::uint64_t> appended;  // one append afterwards (may be empty)
    // count is the number of events the shard ends with. next_start is the time of the first event
    // left in the batch, absent while the shard stays open, and leftover is the number of events
    // still in the span.
    std::uint64_t count;
    std::optional<LogicalTime> next_start;
    std::size_t leftover;
};

class ShardClosing : public ::testing::TestWithParam<CloseCase> {};

TEST_P(ShardClosing, TakesWholeTimeStepsAndClosesOnLeftover) {
    // create and append both shrink the span from its front, so after each call batch holds what
    // the shard did not take.
    const CloseCase& c = GetParam();
    const auto initial = events_at(c.initial);
    Batch batch(initial);
    auto shard = Shard<Bit>::create(batch, c.capacity);
    ASSERT_NE(shard, nullptr);
    // With an append to follow, the first batch must have left the shard open.
    std::vector<RawEvent> appended = events_at(c.appended);
    if (!appended.empty()) {
        // Keep deltas increasing across the two batches.
        if (!initial.empty() && appended.front().time.physical == initial.back().time.physical)
            for (auto& e : appended)
                if (e.time.physical == initial.back().time.physical)
                    e.time.delta += initial.back().time.delta + 1;
        // Appending to a closed shard throws, so any case with an append must leave the first
        // shard open.
        ASSERT_TRUE(shard->is_open());
        batch = Batch(appended);
        shard->append(batch);
    }
    EXPECT_EQ(shard->count(), c.count);
    EXPECT_EQ(shard->next_start(), c.next_start);
    EXPECT_EQ(batch.size(), c.leftover);
    // A shard has a next_start exactly when it is closed, and the next line checks that it has
    // compressed bytes exactly when it is closed.
    EXPECT_EQ(shard->is_open(), !c.next_start.has_value());
    EXPECT_EQ(shard->compressed().empty(), shard->is_open());
    // A closed shard is offloaded at once; an open one keeps its events.
    EXPECT_EQ(shard->is_decoded(), shard->is_open());
    // first is the first initial event, whatever is appended later.
    EXPECT_EQ(shard->first().time, initial.front().time);
    // The last event is the last one taken, and the leftover starts at next_start.
    const auto all = [&] {
        std::vector<RawEvent> v = initial;
        v.insert(v.end(), appended.begin(), appended.end());
        return v;
    }();
    EXPECT_EQ(shard->last().time, all[c.count - 1].time);
    if (c.next_start) {
        ASSERT_FALSE(batch.empty());
        EXPECT_EQ(batch.front().time, *c.next_start);
    }
    // Decoding the closed block gives back exactly the events taken.
    EventColumns<Bit> decoded;
    // Reading a closed shard's columns goes through its frame, which must decode to the events
    // taken, in order.
    shard->with_columns([&](const EventColumns<Bit>& cols) { decoded = cols; });
    ASSERT_EQ(decoded.size(), c.count);
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded.times[i], all[i].time);
        EXPECT_EQ(decoded.values[i], Bit::from_raw(all[i].value));
    }
}

// Once full, a shard takes only the rest of the current physical time and closes on a later one.
// Capacity 0 still takes both events at 5. Capacity 4 fills at 12 but keeps (12, 1) and (12, 2),
// six in all. A full shard at 20 takes the appended (20, 1) but nothing at 21. An exact fill with
// no later event stays open. Capacity 2 over four events closes within create.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShardClosing,
    ::testing::Values(
        CloseCase{"capacity0_takes_first_time_step", 0, {5, 5, 7}, {}, 2, LogicalTime{7, 0}, 1},
        CloseCase{"extends_past_capacity_to_end_of_step",
                  4,
                  {9, 10},
                  {11, 12, 12, 12, 13},
                  6,
                  LogicalTime{13, 0},
                  1},
        CloseCase{"full_shard_takes_rest_of_its_step", 3, {18, 19, 20}, {20, 21}, 4, LogicalTime{21, 0}, 1},
        CloseCase{
            "full_shard_takes_nothing_from_later_step", 3, {18, 19, 20}, {21, 22}, 3, LogicalTime{21, 0}, 2},
        CloseCase{"exact_fill_stays_open", 4, {1, 2}, {3, 4}, 4, std::nullopt, 0},
        CloseCase{"new_shard_closes_on_its_own_batch", 2, {1, 2, 3, 4}, {}, 2, LogicalTime{3, 0}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Capacity 10 is passed after 5 events, but all 1000 events at time 2 are taken: 1005 events, last
// (2, 999). The shard then closes on (3, 0), leaving the three events at 3.
TEST(ShardClosingLongRun, OnePhysicalTimeIsNeverSplit) {
    // A delta-cycle storm at physical time 2 runs far past the capacity.
    std::vector<std::uint64_t> physicals(5, 1);
    physicals.insert(physicals.end(), 1000, 2);
    physicals.insert(physicals.end(), 3, 3);
    const auto events = events_at(physicals);
    Batch batch(events);
    auto shard = Shard<Bit>::create(batch, 10);
    EXPECT_EQ(shard->count(), 1005u);
    EXPECT_EQ(shard->next_start(), (LogicalTime{3, 0}));
    EXPECT_EQ(batch.size(), 3u);
    EXPECT_EQ(shard->last().time, (LogicalTime{2, 999}));
    EXPECT_EQ(shard->greatest_delta_at_physical_time(2), 999u);

    // The same storm arriving one event at a time.
    const auto single = events_at(std::vector<std::uint64_t>(60, 7));
    Batch one(single.data(), 1);
    auto s2 = Shard<Bit>::create(one, 10);
    // Each single event at time 7 is taken even past capacity 10, because it is still the same
    // physical time; the shard stays open at 60 events.
    for (std::size_t i = 1; i < single.size(); ++i) {
        Batch b(single.data() + i, 1);
        s2->append(b);
        EXPECT_TRUE(b.empty());
    }
    EXPECT_TRUE(s2->is_open());
    EXPECT_EQ(s2->count(), 60u);
    const auto later = events_at({8});
    Batch b(later);
    // The first event at time 8 closes the full shard without being taken.
    s2->append(b);
    EXPECT_FALSE(s2->is_open());
    EXPECT_EQ(b.size(), 1u);
    EXPECT_EQ(s2->count(), 60u);
}

TEST(ShardGrowth, OpenTailGrowsNoFurtherThanTheCapacity) {
    // Physical times 0 to 999, each its own step.
    const auto events = events_at([] {
        std::vector<std::uint64_t> p(1000);
        for (std::uint64_t i = 0; i < 1000; ++i) p[i] = i;
        return p;
    }());
    Batch first(events.data(), 1);
    // Capacity 1000, filled exactly by 999 single-event appends after the first. The columns must
    // have reserved exactly 1000 entries, not grown past that.
    auto s = Shard<Bit>::create(first, 1000);
    for (std::size_t i = 1; i < events.size(); ++i) {
        Batch b(events.data() + i, 1);
        s->append(b);
    }
    EXPECT_TRUE(s->is_open());
    s->with_columns([](const EventColumns<Bit>& c) {
        EXPECT_EQ(c.times.capacity(), 1000u);
        EXPECT_EQ(c.values.capacity(), 1000u);
    });
}

TEST(ShardCompression, FrameIsPlainZstdOfTheColumnBlock) {
    std::vector<RawEvent> events;
    // Adds 20001 events 5000 apart. Capacity 20000 takes the first 20000, and the last event, at a
    // later time, closes the shard.
    for (std::uint64_t i = 0; i < 20000; ++i) events.push_back(RawEvent{{i * 5000, 0}, i & 1});
    events.push_back(RawEvent{{20000 * 5000, 0}, 0});
    Batch batch(events);
    auto shard = Shard<Bit>::create(batch, 20000);
    ASSERT_FALSE(shard->is_open());

    // The expected plain bytes: the same 20000 events encoded as one column block.
    EventColumns<Bit> cols;
    cols.extend(std::span<const RawEvent>(events.data(), 20000));
    std::vector<std::uint8_t> block;
    VectorSink sink(block);
    ASSERT_TRUE(EventColumns<Bit>::encode(cols, sink).ok());

    const auto frame = shard->compressed();
    // The frame header does not record the content size, which is why the output buffer below has
    // room to spare. findFrameCompressedSize equal to the size shows a single frame with no
    // trailing bytes.
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    ASSERT_GT(frame.size(), 4u);
    EXPECT_EQ(frame[4] & 0x04, 0);  // frame header descriptor: no content checksum
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
    std::vector<std::uint8_t> plain(block.size() + 100);
    const std::size_t n = ZSTD_decompress(plain.data(), plain.size(), frame.data(), frame.size());
    ASSERT_FALSE(ZSTD_isError(n));
    plain.resize(n);
    EXPECT_EQ(plain, block);
    EXPECT_LT(frame.size(), block.size() / 100);  // a clock compresses very well
}

// Closing a shard leaves nothing behind but the shard's own bytes: no
// compression context or buffer stays with the thread that closed it (pushes
// run on many threads, and each would keep megabytes).
TEST(ShardCompression, ClosingKeepsNoCompressionStateOnTheThread) {
    std::vector<RawEvent> events;
    // Adds 60001 events 7 apart. Capacity 60000 closes the shard after 60000 of them, so its
    // events are compressed during create.
    for (std::uint64_t i = 0; i < 60001; ++i)
        events.push_back(RawEvent{{i * 7, 0}, (i * 2654435761u) >> 7 & 1});
    // Heap bytes in use, from glibc's mallinfo2: arena allocations plus mmapped blocks.
    const auto heap = [] {
        const struct mallinfo2 m = mallinfo2();
        return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
    };
    // A thread of its own, so that nothing an earlier test left on this one counts.
    std::int64_t kept = 0, during = 0, held = 0;
    std::thread([&] {
        const std::int64_t before = heap();
        {
            Batch batch(events);
            auto shard = Shard<Bit>::create(batch, 60000);
            ASSERT_FALSE(shard->is_open());
            // What the shard may hold: its reported memory plus the object itself.
            held = static_cast<std::int64_t>(shard->memory_bytes() + sizeof(*shard));
            // The one context that sealing segments keeps belongs to no thread.
            detail::release_spare_compressor();
            during = heap() - before;
        }
        kept = heap() - before;
    }).join();
    // While the shard lives, the heap may exceed what it holds by less than 256 KiB; once it is
    // destroyed, less than 256 KiB may remain.
    EXPECT_LT(during, held + (256 << 10));
    EXPECT_LT(kept, std::int64_t{256} << 10);
}

TEST(ShardOffload, OpenShardKeepsItsEventsAndClosedShardDropsThem) {
    const auto events = events_at({1, 2, 3, 4});
    Batch batch(events.data(), 2);
    // Two events in capacity 10 leave the shard open. try_offload clears recently_used but keeps
    // an open shard's events.
    auto open = Shard<Bit>::create(batch, 10);
    open->mark_recently_used();
    open->try_offload();
    EXPECT_TRUE(open->is_decoded());
    EXPECT_FALSE(open->recently_used());

    Batch all(events);
    // Capacity 2 over four events keeps (1, 0) and (2, 0) and closes on (3, 0); the closed shard
    // starts with only its frame.
    auto closed = Shard<Bit>::create(all, 2);
    ASSERT_FALSE(closed->is_open());
    EXPECT_FALSE(closed->is_decoded());
    EXPECT_EQ(closed->event_at(1)->time, (LogicalTime{2, 0}));  // decodes and keeps
    EXPECT_TRUE(closed->is_decoded());
    closed->mark_recently_used();
    closed->try_offload();  // a read since the last attempt does not hold it back
    EXPECT_FALSE(closed->is_decoded());
    EXPECT_FALSE(closed->recently_used());
    // (9, 0) is after the last event, (2, 0), whose value 2 & 1 is 0; answering the query decodes
    // the shard again.
    EXPECT_EQ(closed->value_at({9, 0}), Bit{0});
    EXPECT_TRUE(closed->is_decoded());
}

// ---------------------------------------------------------------------------
// Queries on the small shard (10, 0) 1, (10, 3) 0, (12, 0) 1, in every state.

enum class State { Open, Offloaded, Decoded, Compacted };

class ShardQueries : public ::testing::TestWithParam<State> {
protected:
    // Open and Compacted put the first three events in a shard of capacity 100. Offloaded and
    // Decoded use capacity 3 over all four events, so (13, 0) is left in the batch and the shard
    // closes with the other three.
    void SetUp() override {
        events_ = {RawEvent{{10, 0}, 1}, RawEvent{{10, 3}, 0}, RawEvent{{12, 0}, 1}, RawEvent{{13, 0}, 0}};
        if (GetParam() == State::Open || GetParam() == State::Compacted) {
            Batch batch(events_.data(), 3);
            shard_ = Shard<Bit>::create(batch, 100);
            ASSERT_TRUE(shard_->is_open());
            if (GetParam() == State::Compacted) {
                ASSERT_TRUE(shard_->compact());
                ASSERT_TRUE(shard_->is_open());
                ASSERT_FALSE(shard_->is_decoded());
            }
        } else {
            Batch batch(events_);
            shard_ = Shard<Bit>::create(batch, 3);
            ASSERT_EQ(batch.size(), 1u);
            ASSERT_FALSE(shard_->is_decoded());
            if (GetParam() == State::Decoded) (void)shard_->event_at(0);
        }
        shard_->try_offload();  // clears recently_used; offloads a closed shard again
        // The decode before try_offload was dropped by it, so the Decoded state reads once more.
        if (GetParam() == State::Decoded) (void)shard_->event_at(0);
    }
    // Builds an expected typed event from a time and a value.
    static Event<Bit> ev(std::uint64_t p, std::uint64_t d, std::uint8_t v) {
        return Event<Bit>{{p, d}, Bit{v}};
    }

    std::vector<RawEvent> events_;
    std::unique_ptr<Shard<Bit>> shard_;
};

TEST_P(ShardQueries, PointLookups) {
    const Shard<Bit>& s = *shard_;
    struct ValueCase {
        LogicalTime at;
        std::optional<Bit> value;
    };
    // value_at takes the last event at or before the time. (10, 2) falls between deltas and reads
    // 1 from (10, 0), (11, 0) reads 0 from (10, 3), and (20, 0) reads 1 from (12, 0). Before the
    // first event there is no value.
    for (const auto& c : std::vector<ValueCase>{{{9, 5}, std::nullopt},
                                                {{10, 0}, Bit{1}},
                                                {{10, 2}, Bit{1}},
                                                {{10, 3}, Bit{0}},
                                                {{11, 0}, Bit{0}},
                                                {{20, 0}, Bit{1}}})
        EXPECT_EQ(s.value_at(c.at), c.value) << c.at.physical << "," << c.at.delta;

    EXPECT_EQ(s.first_event_at_or_after({10, 1}), ev(10, 3, 0));
    // (13, 0) is not in the shard, so nothing lies at or after (12, 1).
    EXPECT_EQ(s.first_event_at_or_after({12, 1}), std::nullopt);
    EXPECT_EQ(s.first_event_at_or_after({0, 0}), ev(10, 0, 1));

    EXPECT_EQ(s.next_event_time_after({10, 3}), (LogicalTime{12, 0}));
    EXPECT_EQ(s.next_event_time_after({12, 0}), std::nullopt);

    EXPECT_EQ(s.greatest_delta_at_physical_time(10), 3u);
    EXPECT_EQ(s.greatest_delta_at_physical_time(12), 0u);
    EXPECT_EQ(s.greatest_delta_at_physical_time(11), std::nullopt);
    EXPECT_EQ(s.greatest_delta_at_physical_time(9), std::nullopt);

    struct BeforeCase {
        LogicalTime at;
        std::optional<Event<Bit>> event;
    };
    // last_event_before is strict: at (10, 0) there is no earlier event.
    for (const auto& c : std::vector<BeforeCase>{{{10, 3}, ev(10, 0, 1)},
                                                 {{10, 0}, std::nullopt},
                                                 {{11, 0}, ev(10, 3, 0)},
                                                 {{99, 0}, ev(12, 0, 1)}}) {
        EXPECT_EQ(s.last_event_before(c.at), c.event) << c.at.physical << "," << c.at.delta;
        EXPECT_EQ(s.last_event_time_before(c.at),
                  c.event ? std::optional<LogicalTime>(c.event->time) : std::nullopt);
    }

    EXPECT_EQ(s.event_at(2), ev(12, 0, 1));
    EXPECT_EQ(s.event_at(3), std::nullopt);
    EXPECT_FALSE(s.recently_used());  // none of these mark the shard
    EXPECT_TRUE(s.is_decoded());      // and an offloaded shard stays decoded
}

TEST_P(ShardQueries, RangesAndCopies) {
    const Shard<Bit>& s = *shard_;
    using Range = std::pair<std::uint64_t, std::uint64_t>;
    // index_range gives the half-open index range from the lower bound of the first time to the
    // lower bound of the second, so (10, 1)..(12, 1) is 1..3. A time with no events gives an empty
    // range at its insertion point, 2.
    EXPECT_EQ(s.index_range({10, 0}, {12, 0}), (Range{0, 2}));
    EXPECT_EQ(s.index_range({10, 1}, {12, 1}), (Range{1, 3}));
    EXPECT_EQ(s.index_range({11, 0}, {11, 0}), (Range{2, 2}));
    // Unlike the point lookups above, index_range marks the shard as recently used.
    EXPECT_TRUE(s.recently_used());

    struct CopyCase {
        std::uint64_t start, end;
        std::vector<LogicalTime> times;
    };
    // Only ranges inside the three events copy anything. (2, 4) reaches past the count and copies
    // nothing even though index 2 exists; a reversed or empty range also copies nothing.
    for (const auto& c : std::vector<CopyCase>{{1, 3, {{10, 3}, {12, 0}}},
                                               {2, 4, {}},
                                               {2, 1, {}},
                                               {0, 0, {}},
                                               {0, 3, {{10, 0}, {10, 3}, {12, 0}}}}) {
        EventColumns<Bit> out;
        out.times.push_back({1, 1});  // copies append
        out.values.push_back(Bit{1});
        s.copy_events(out, c.start, c.end);
        ColumnList<LogicalTime> expected{{1, 1}};
        expected.insert(expected.end(), c.times.begin(), c.times.end());
        EXPECT_EQ(out.times, expected) << c.start << ".." << c.end;
        EXPECT_EQ(out.values.size(), out.times.size());
    }
}

TEST_P(ShardQueries, BinOfRange) {
    const Shard<Bit>& s = *shard_;
    // Offloads first, so the closed states must decode to answer; 1 is passed as the third
    // argument throughout.
    shard_->try_offload();
    // Physical bounds are half-open: 10..12 takes both events at 10 but not (12, 0), giving first
    // 1, last 0 and both values in the mask.
    const auto at_10 = s.bin_of_range(10, 12, 1);
    ASSERT_TRUE(at_10);
    EXPECT_EQ(*at_10, (LayerBin<Bit>{Bit{1}, Bit{0}, 0b11}));
    EXPECT_TRUE(s.recently_used());
    // 11..12 and 13..20 hold no events of this shard, and 12..10 is reversed.
    EXPECT_EQ(s.bin_of_range(11, 12, 1), std::nullopt);
    EXPECT_EQ(s.bin_of_range(13, 20, 1), std::nullopt);
    EXPECT_EQ(s.bin_of_range(12, 10, 1), std::nullopt);
    EXPECT_EQ(s.bin_of_range(0, 100, 1), (LayerBin<Bit>{Bit{1}, Bit{1}, 0b11}));
    // Only (12, 0) lies in 11..13, so only the mask bit for value 1 is set.
    EXPECT_EQ(s.bin_of_range(11, 13, 1), (LayerBin<Bit>{Bit{1}, Bit{1}, 0b10}));
}

// Names each instance after its state.
INSTANTIATE_TEST_SUITE_P(States, ShardQueries,
                         ::testing::Values(State::Open, State::Offloaded, State::Decoded, State::Compacted),
                         [](const auto& info) {
                             switch (info.param) {
                                 case State::Open:
                                     return std::string("Open");
                                 case State::Offloaded:
                                     return std::string("Offloaded");
                                 case State::Compacted:
                                     return std::string("Compacted");
                                 default:
                                     return std::string("Decoded");
                             }
                         });

TEST(ShardQueriesEqualTimes, LastEventBeforeTakesTheLowerBound) {
    // Two events share (10, 1); the last event before (10, 1) is always (10, 0).
    const std::vector<RawEvent> events = {
        {{10, 0}, 0}, {{10, 1}, 1}, {{10, 1}, 0}, {{10, 1}, 1}, {{10, 2}, 0}};
    Batch batch(events);
    auto s = Shard<Bit>::create(batch, 100);
    // The lower bound of (10, 1) is index 1, so the event before it is (10, 0), not an earlier
    // (10, 1). From (10, 2), the event before is the last of the three (10, 1) events, whose value
    // is 1.
    EXPECT_EQ(s->last_event_time_before({10, 1}), (LogicalTime{10, 0}));
    EXPECT_EQ(s->last_event_before({10, 1}), (Event<Bit>{{10, 0}, Bit{0}}));
    EXPECT_EQ(s->last_event_before({10, 2}), (Event<Bit>{{10, 1}, Bit{1}}));
    EXPECT_EQ(s->value_at({10, 1}), Bit{1});
}

// ---------------------------------------------------------------------------
// Failures

TEST(ShardFailures, CorruptFrameReadsAsEmptyAndIsLogged) {
    // Capacity 3 over four events gives a closed shard, whose frame is corrupted below.
    CaptureSink* log = capture_log();
    const auto events = events_at({10, 11, 12, 13});
    Batch batch(events);
    auto s = Shard<Bit>::create(batch, 3);
    ASSERT_FALSE(s->is_open());
    auto& frame = ShardTestAccess::compressed(*s);
    // Bytes from index 4 on are flipped with 0x5A. The four-byte zstd magic number is kept, so the
    // data still starts as a frame.
    for (std::size_t i = 4; i < frame.size(); ++i) frame[i] ^= 0x5A;

    // Every read sees empty columns: no value, an empty index range, no events, no bin and nothing
    // copied.
    EXPECT_EQ(s->value_at({20, 0}), std::nullopt);
    EXPECT_EQ(s->index_range({0, 0}, {99, 0}), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_EQ(s->first_event_at_or_after({0, 0}), std::nullopt);
    EXPECT_EQ(s->last_event_before({99, 0}), std::nullopt);
    EXPECT_EQ(s->bin_of_range(0, 100, 1), std::nullopt);
    EXPECT_EQ(s->event_at(0), std::nullopt);
    EventColumns<Bit> out;
    s->copy_events(out, 0, 3);
    EXPECT_TRUE(out.empty());
    // Decoded once (to empty columns) and kept; the shard's own fields stay.
    ASSERT_EQ(log->lines.size(), 1u);
    EXPECT_EQ(log->lines[0].level, log::Level::Error);
    EXPECT_EQ(log->lines[0].target, "quarrow::simulation::layer_tree::shard");
    EXPECT_EQ(log->lines[0].message, "Error when decompressing");
    EXPECT_FALSE(log->lines[0].error.empty());
    // count, first and last still hold their values, since they are kept apart from the frame.
    EXPECT_EQ(s->count(), 3u);
    EXPECT_EQ(s->first().time, (LogicalTime{10, 0}));
    EXPECT_EQ(s->last().time, (LogicalTime{12, 0}));
    // The next read after an offload decodes, and logs, again.
    s->try_offload();
    EXPECT_EQ(s->event_at(0), std::nullopt);
    EXPECT_EQ(log->lines.size(), 2u);
}

// Encodes the events as a column block and compresses it at level 3 into a buffer sized by
// ZSTD_compressBound, then trims it to the frame's length. This lets decode be fed a valid frame
// with any count.
std::vector<std::uint8_t> frame_of(const std::vector<RawEvent>& events) {
    EventColumns<Bit> cols;
    cols.extend(std::span<const RawEvent>(events));
    std::vector<std::uint8_t> block;
    VectorSink sink(block);
    EXPECT_TRUE(EventColumns<Bit>::encode(cols, sink).ok());
    std::vector<std::uint8_t> frame(ZSTD_compressBound(block.size()));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), block.data(), block.size(), 3));
    return frame;
}

TEST(ShardFailures, DecompressionIsBoundedByTheEventCount) {
    CaptureSink* log = capture_log();
    const auto events = events_at({1, 2, 3});
    const auto frame = frame_of(events);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint64_t count;
        std::size_t decoded;
    };
    auto with_tail = frame;
    with_tail.push_back(0);
    auto truncated = frame;
    truncated.resize(truncated.size() - 3);
    // decode returns columns only when the bytes are one whole frame holding exactly count events
    // with nothing after it. Every other case, including a count of 2^60, yields empty columns and
    // one error line.
    const std::vector<Case> cases = {
        {"exact", frame, 3, 3},
        {"frame holds more than the count", frame, 2, 0},
        {"frame holds less than the count", frame, 4, 0},
        {"count far too large", frame, 1ull << 60, 0},
        {"bytes after the frame", with_tail, 3, 0},
        {"truncated frame", truncated, 3, 0},
        {"not a frame", std::vector<std::uint8_t>(30, 7), 3, 0},
        {"no bytes", {}, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the lines for each case lets each case check only its own log.
        log->lines.clear();
        const EventColumns<Bit> cols = Shard<Bit>::decode(c.bytes, c.count);
        EXPECT_EQ(cols.size(), c.decoded);
        EXPECT_EQ(cols.values.size(), c.decoded);
        if (c.decoded == 0) {
            ASSERT_EQ(log->lines.size(), 1u);
            EXPECT_EQ(log->lines[0].message, "Error when decompressing");
        } else {
            EXPECT_TRUE(log->lines.empty());
        }
    }
}

TEST(ShardFailures, CompressionFailureKeepsTheEvents) {
    CaptureSink* log = capture_log();
    const auto events = events_at({1, 2, 3, 4, 5});
    Batch batch(events);
    // The next compression attempt fails, but the shard is still built.
    detail::inject_compression_failures(1);
    auto s = Shard<Bit>::create(batch, 3);
    ASSERT_EQ(log->lines.size(), 1u);
    EXPECT_EQ(log->lines[0].message, "Failed to compress events");
    EXPECT_EQ(log->lines[0].error, "injected compression failure");
    EXPECT_FALSE(s->is_open());
    // Capacity 3 keeps (1, 0) to (3, 0) and closes on (4, 0), even though its frame could not be
    // made.
    EXPECT_EQ(s->next_start(), (LogicalTime{4, 0}));
    EXPECT_TRUE(s->compressed().empty());
    EXPECT_TRUE(s->is_decoded());
    s->try_offload();  // nothing to read them back from: they stay
    EXPECT_TRUE(s->is_decoded());
    EXPECT_EQ(s->event_at(2), (Event<Bit>{{3, 0}, Bit{1}}));
    // Values 1, 0, 1 at times 1 to 3 give first 1, last 1, and both values in the mask.
    EXPECT_EQ(s->bin_of_range(0, 10, 1), (LayerBin<Bit>{Bit{1}, Bit{1}, 0b11}));

    // The next shard compresses normally again.
    auto s2 = Shard<Bit>::create(batch, 3);
    // batch still holds (4, 0) and (5, 0), so s2 is open with two of three slots. The append takes
    // (6, 0) to fill it and closes on (7, 0), this time with a frame and no decoded copy.
    EXPECT_TRUE(s2->is_open());
    const auto more = events_at({6, 7, 8, 9});
    Batch b2(more);
    s2->append(b2);
    EXPECT_FALSE(s2->compressed().empty());
    EXPECT_FALSE(s2->is_decoded());
}

// ---------------------------------------------------------------------------
// Compacting the open shard of an idle signal.

// All events of a shard, read through its queries.
std::vector<Event<Bit>> all_events(const Shard<Bit>& s) {
    // Copies the whole index range 0..count and turns each position into a typed event.
    EventColumns<Bit> c;
    s.copy_events(c, 0, s.count());
    std::vector<Event<Bit>> out;
    for (std::size_t i = 0; i < c.size(); ++i) out.push_back(c.event(i));
    return out;
}

// Converts raw events with event_value, the form in which the shard's reads are compared.
std::vector<Event<Bit>> as_events(const std::vector<RawEvent>& raw) {
    std::vector<Event<Bit>> out;
    for (const auto& e : raw) out.push_back(Event<Bit>{e.time, signal_values::event_value<Bit>(e)});
    return out;
}

// Reads of an offloaded shard whose events all lie in one frame (a closed
// shard, or an open one that is compacted) see no events while it notes
// decodes and note it once; events decoded from its frame are taken only when
// they are all of its events and it holds none. An open shard that took
// events since its frame was read refuses them, and one in segments is read
// in place.
TEST(ShardDeferredDecode, NotedReadsSeeNothingAndOnlyCurrentEventsAreAdopted) {
    // n below is 6, because the seventh event, at time 9, comes after the shard is full and closes
    // it.
    const auto events = events_at({1, 2, 2, 3, 5, 8, 9});
    const auto first_events = [&](std::size_t k) {
        return as_events(std::vector(events.begin(), events.begin() + k));
    };
    // A shard closes when a batch reaches past its capacity: it keeps six.
    const std::size_t n = events.size() - 1;
    Batch all(events.data(), events.size());
    auto closed = Shard<Bit>::create(all, n);
    ASSERT_FALSE(closed->is_open());
    ASSERT_EQ(closed->count(), n);
    ASSERT_FALSE(closed->is_decoded());
    OffloadedReads<Bit> notes;
    // With a notes collector set, reads of the undecoded shard answer as empty and leave it
    // undecoded. The shard is recorded once, although two reads were made.
    closed->read_offloaded_through(&notes);
    EXPECT_EQ(closed->value_at(LogicalTime{2, 0}), std::nullopt);
    EXPECT_EQ(closed->index_range(LogicalTime{0, 0}, LogicalTime{9, 0}),
              (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_FALSE(closed->is_decoded());
    EXPECT_EQ(notes.take(), std::vector<const Shard<Bit>*>{closed.get()});
    closed->read_offloaded_through(nullptr);

    const std::vector<std::uint8_t> frame(closed->compressed().begin(), closed->compressed().end());
    // Adoption needs the decoded columns to match the count: n - 1 is refused and n is taken. A
    // second adoption is refused because the shard already holds its events.
    EXPECT_FALSE(closed->adopt_decoded(Shard<Bit>::decode(frame, n), n - 1));
    EXPECT_TRUE(closed->adopt_decoded(Shard<Bit>::decode(frame, n), n));
    EXPECT_TRUE(closed->is_decoded());
    EXPECT_FALSE(closed->adopt_decoded(Shard<Bit>::decode(frame, n), n));
    EXPECT_EQ(all_events(*closed), first_events(n));

    Batch first(events.data(), 4);
    auto open = Shard<Bit>::create(first, 8);
    // Four events in capacity 8, compacted: the shard is open but held only as a frame.
    ASSERT_TRUE(open->compact());
    open->read_offloaded_through(&notes);
    EXPECT_EQ(open->value_at(LogicalTime{2, 0}), std::nullopt);
    EXPECT_FALSE(open->is_decoded());
    EXPECT_EQ(notes.take(), std::vector<const Shard<Bit>*>{open.get()});
    open->read_offloaded_through(nullptr);
    const std::vector<std::uint8_t> four(open->compressed().begin(), open->compressed().end());
    // A push between the decode and its adoption: the frame read is stale.
    Batch more(events.data() + 4, 2);
    // Two more events arrive after the four-event frame was decoded; adopting it would drop them,
    // so it is refused.
    open->append(more);
    EXPECT_FALSE(open->adopt_decoded(Shard<Bit>::decode(four, 4), 4));
    EXPECT_EQ(all_events(*open), first_events(6));

    // In segments, the open shard is read in place.
    open->try_offload();
    ASSERT_FALSE(open->is_decoded());
    open->read_offloaded_through(&notes);
    EXPECT_EQ(open->value_at(LogicalTime{2, 0}),
              std::optional<Bit>{signal_values::event_value<Bit>(events[2])});
    EXPECT_TRUE(notes.take().empty());
    open->read_offloaded_through(nullptr);

    // Compacted again, it takes the events of its current frame.
    open->try_offload();
    ASSERT_TRUE(open->compact());
    ASSERT_FALSE(open->is_decoded());
    const std::vector<std::uint8_t> six(open->compressed().begin(), open->compressed().end());
    EXPECT_TRUE(open->adopt_decoded(Shard<Bit>::decode(six, 6), 6));
    EXPECT_TRUE(open->is_decoded());
    EXPECT_EQ(all_events(*open), first_events(6));
}

TEST(ShardCompaction, AppendAfterCompactionKeepsTheFrameAndContinues) {
    const auto events = events_at({1, 2, 2, 3, 5, 8, 9, 9, 12, 13});
    Batch first(events.data(), 4);
    auto s = Shard<Bit>::create(first, 8);
    // Four events in capacity 8, compacted: the shard stays open and holds only its frame. A
    // second compact returns true and changes nothing.
    ASSERT_TRUE(s->compact());
    EXPECT_TRUE(s->is_open());
    EXPECT_TRUE(s->is_compacted());
    EXPECT_FALSE(s->is_decoded());
    EXPECT_EQ(s->count(), 4u);
    EXPECT_EQ(s->memory_bytes(), s->compressed().size());  // the frame alone
    const std::vector<std::uint8_t> frame(s->compressed().begin(), s->compressed().end());
    ASSERT_TRUE(s->compact());  // again: nothing more to do
    EXPECT_FALSE(s->is_decoded());
    // A read decodes and keeps the events; the next attempt drops them and
    // leaves the frame as it was: nothing is compressed again.
    EXPECT_EQ(all_events(*s), as_events({events.begin(), events.begin() + 4}));
    EXPECT_TRUE(s->is_decoded());
    s->try_offload();
    // After a read and an offload, compacting does not compress again; the frame bytes are
    // unchanged.
    ASSERT_TRUE(s->compact());
    EXPECT_FALSE(s->is_decoded());
    EXPECT_EQ(std::vector<std::uint8_t>(s->compressed().begin(), s->compressed().end()), frame);

    // The next append keeps the frame as the first segment, without decoding
    // it, and adds its own events after it.
    Batch second(events.data() + 4, 3);
    s->append(second);
    EXPECT_TRUE(second.empty());
    EXPECT_TRUE(s->is_open());
    EXPECT_FALSE(s->is_compacted());
    // The frame has moved into the shard's single segment, so compressed() is empty, and the count
    // of 7 spans the segment and the tail.
    EXPECT_TRUE(s->compressed().empty());
    EXPECT_EQ(s->segment_count(), 1u);
    EXPECT_FALSE(s->is_decoded());
    EXPECT_EQ(s->count(), 7u);
    EXPECT_EQ(s->last(), as_events(events)[6]);
    EXPECT_EQ(all_events(*s), as_events({events.begin(), events.begin() + 7}));
    s->try_offload();  // the read copy goes; the segment and the tail stay
    EXPECT_FALSE(s->is_decoded());
    EXPECT_EQ(all_events(*s), as_events({events.begin(), events.begin() + 7}));

    // Compacted once more, then closed by a batch that does not fit: the
    // closed frame holds every event, old and new.
    ASSERT_TRUE(s->compact());
    EXPECT_EQ(s->segment_count(), 0u);
    // (9, 1) shares the last event's physical time and fills the eighth slot. (12, 0) then closes
    // the shard, leaving two events in the batch.
    Batch third(events.data() + 7, 3);
    s->append(third);
    EXPECT_FALSE(s->is_open());
    EXPECT_EQ(s->next_start(), (LogicalTime{12, 0}));
    EXPECT_EQ(third.size(), 2u);
    EXPECT_FALSE(s->is_decoded());
    EXPECT_EQ(all_events(*s), as_events({events.begin(), events.begin() + 8}));
    EXPECT_FALSE(s->compact());  // a closed shard is never compacted
}

TEST(ShardCompaction, FullCompactedShardClosesOnALaterStepWithItsFrame) {
    const auto events = events_at({1, 2, 3, 4});
    Batch batch(events.data(), 3);
    // Three events fill capacity 3 exactly, so the shard stays open and can be compacted.
    auto s = Shard<Bit>::create(batch, 3);
    ASSERT_TRUE(s->compact());
    const std::vector<std::uint8_t> frame(s->compressed().begin(), s->compressed().end());
    Batch later(events.data() + 3, 1);
    s->append(later);  // room 0 and a later physical time: takes nothing, closes
    EXPECT_EQ(later.size(), 1u);
    EXPECT_FALSE(s->is_open());
    EXPECT_FALSE(s->is_decoded());
    // Closing reuses the compacted frame byte for byte and does not decode it.
    EXPECT_EQ(std::vector<std::uint8_t>(s->compressed().begin(), s->compressed().end()), frame);
    EXPECT_EQ(all_events(*s), as_events({events.begin(), events.begin() + 3}));
}

TEST(ShardCompaction, CompressionFailureKeepsTheOpenShardDecoded) {
    CaptureSink* log = capture_log();
    const auto events = events_at({1, 2, 3});
    Batch batch(events);
    auto s = Shard<Bit>::create(batch, 10);
    // Only the compaction attempt fails; the shard was built before the injection.
    detail::inject_compression_failures(1);
    EXPECT_FALSE(s->compact());
    ASSERT_EQ(log->lines.size(), 1u);
    EXPECT_EQ(log->lines[0].message, "Failed to compress events");
    // A failed compaction returns false and leaves the events decoded and uncompacted; they are
    // still readable after an offload.
    EXPECT_TRUE(s->is_decoded());
    EXPECT_FALSE(s->is_compacted());
    s->try_offload();
    EXPECT_EQ(all_events(*s), as_events(events));
    EXPECT_TRUE(s->compact());  // the next pass succeeds
    EXPECT_EQ(all_events(*s), as_events(events));
}

// A busy open shard keeps about one segment of its events decoded: the
// others lie compressed in segments, which together read back exactly the
// events appended, in any batch sizes, and close into one frame.
TEST(ShardSegments, OpenShardKeepsOneSegmentDecoded) {
    std::vector<RawEvent> events;
    for (std::uint64_t i = 0; i < 20'000; ++i)
        events.push_back(RawEvent{{i * 5 + i % 5, i % 3}, (i * 2654435761u) >> 9 & 1});
    for (const std::size_t batch_size :
         {std::size_t{1}, std::size_t{700}, std::size_t{1024}, std::size_t{5000}}) {
        SCOPED_TRACE(batch_size);
        Batch first(events.data(), 1);
        // Capacity 19000 is above the 18500 events appended below, so the shard stays open while
        // they arrive in batches of 1, 700, 1024 or 5000.
        auto s = Shard<Bit>::create(first, 19'000);
        for (std::size_t at = 1; at < 18'500; at += batch_size) {
            Batch b(events.data() + at, std::min(batch_size, std::size_t{18'500} - at));
            s->append(b);
            ASSERT_TRUE(b.empty());
        }
        EXPECT_TRUE(s->is_open());
        // The number of segments is 18500 / kSegmentEvents, rounded down, whatever the batch size.
        EXPECT_EQ(s->segment_count(), 18'500 / kSegmentEvents);
        EXPECT_FALSE(s->is_decoded());
        // The frames and one tail, against 17 bytes per event decoded.
        EXPECT_LT(s->memory_bytes(), (kSegmentEvents + 18'500 / 8) * (sizeof(LogicalTime) + 1));
        EXPECT_EQ(all_events(*s), as_events({events.begin(), events.begin() + 18'500}));
        EXPECT_TRUE(s->is_decoded());
        // A value search passes the segments without keeping what it decodes.
        s->try_offload();
        EXPECT_EQ(s->find_next_with_value(Bit{1}, LogicalTime{0, 0}).has_value(), true);
        EXPECT_FALSE(s->is_decoded());
        // Appends after a read extend the decoded copy as well.
        EXPECT_EQ(s->event_at(3)->time, (LogicalTime{events[3].time}));
        Batch more(events.data() + 18'500, 400);
        s->append(more);
        EXPECT_EQ(all_events(*s), as_events({events.begin(), events.begin() + 18'900}));
        // Closing compresses every event into one frame and drops the segments.
        Batch rest(events.data() + 18'900, 1100);
        // Of the 1100 events, only 100 fit before capacity 19000; the next one, at a later time,
        // closes the shard.
        s->append(rest);
        EXPECT_FALSE(s->is_open());
        EXPECT_EQ(s->segment_count(), 0u);
        EXPECT_EQ(s->count(), 19'000u);
        std::vector<std::uint8_t> block;
        VectorSink sink(block);
        ASSERT_TRUE(EventColumns<Bit>::encode(
                        EventColumns<Bit>{[&] {
                                              ColumnList<LogicalTime> t;
                                              for (std::size_t i = 0; i < 19'000; ++i)
                                                  t.push_back(events[i].time);
                                              return t;
                                          }(),
                                          [&] {
                                              ColumnList<Bit> v;
                                              for (std::size_t i = 0; i < 19'000; ++i)
                                                  v.push_back(signal_values::event_value<Bit>(events[i]));
                                              return v;
                                          }()},
                        sink)
                        .ok());
        // The buffer is exactly the block's size, and decompression must fill it exactly.
        std::vector<std::uint8_t> plain(block.size());
        ASSERT_EQ(ZSTD_decompress(plain.data(), plain.size(), s->compressed().data(), s->compressed().size()),
                  block.size());
        EXPECT_EQ(plain, block);
    }
}

// A segment that cannot be compressed leaves its events in the tail, which
// the next full tail takes along.
TEST(ShardSegments, FailedSealKeepsTheEventsDecoded) {
    CaptureSink* log = capture_log();
    std::vector<RawEvent> events;
    // Three segments' worth of events at times 0 onward, each its own step, in a shard with room
    // for ten segments.
    for (std::uint64_t i = 0; i < 3 * kSegmentEvents; ++i) events.push_back(RawEvent{{i, 0}, i & 1});
    Batch first(events.data(), 1);
    auto s = Shard<Bit>::create(first, 10 * kSegmentEvents);
    // The first seal is made to fail. Its events stay in the decoded tail, and no segment is made.
    detail::inject_compression_failures(1);
    Batch b(events.data() + 1, kSegmentEvents);
    s->append(b);
    ASSERT_EQ(log->lines.size(), 1u);
    EXPECT_EQ(log->lines[0].message, "Failed to compress events");
    EXPECT_EQ(s->segment_count(), 0u);
    EXPECT_TRUE(s->is_decoded());
    // The remaining events bring the total to 3 * kSegmentEvents, after which exactly one segment
    // exists.
    Batch c(events.data() + 1 + kSegmentEvents, 2 * kSegmentEvents - 1);
    s->append(c);
    EXPECT_EQ(s->segment_count(), 1u);
    s->try_offload();
    // After an offload, every event is still read back, in order.
    EXPECT_EQ(all_events(*s), as_events(events));
}

}  // namespace
}  // namespace quarrow::simulation::layer_tree
