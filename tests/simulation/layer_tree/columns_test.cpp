/*
 * Checks how event columns are encoded into a block and decoded back. A block holds a column of
 * physical-time words, then a column of second time words, then the values. Time words are stored
 * as wrapping differences from the previous event, starting from zero. Integer-like values are
 * stored as differences too, and doubles as their raw bits. Per event this makes 17 bytes for Bit
 * and 32 for LogicComposite. The tests pin exact bytes, decode bytes no encoder writes, refuse
 * lengths that are not whole events, stop on a failing sink, round-trip every value type, append
 * decodes to held lists and read raw simulator words through extend.
 */
#include "simulation/layer_tree/columns.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/src/from_simulator.hpp"

namespace quarrow::simulation::layer_tree {
namespace {

using signal_values::Bit;
using signal_values::BitComposite;
using signal_values::Logic;
using signal_values::LogicComposite;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Appends v least significant byte first, the order the block's words use; put32 does the same for
// four bytes.
void put64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Runs the encoder into a byte vector through VectorSink. An encoding error fails the test, but
// what was written is still returned.
template <typename T>
Bytes encode(const EventColumns<T>& c) {
    Bytes out;
    VectorSink sink(out);
    EXPECT_TRUE(EventColumns<T>::encode(c, sink).ok());
    return out;
}

// Builds columns from plain vectors; the caller keeps times and values the same length.
template <typename T>
EventColumns<T> columns(std::vector<LogicalTime> times, std::vector<T> values) {
    EventColumns<T> c;
    c.times.assign(times.begin(), times.end());
    c.values.assign(values.begin(), values.end());
    return c;
}

// The time part of a block whose events all lie at (0, 0).
Bytes zero_times(std::size_t n) { return Bytes(16 * n, 0); }

// Times (5,0), (5,1), (7,0) give physical differences 5, 0, 2 and second-word differences 0, 1,
// 0-1 = 2^64-1. Values 1, 0, 0 become byte differences 1, 0xFF, 0. Three events of 17 bytes make
// 51.
TEST(ColumnBlock, BitExampleByteForByte) {
    const auto c = columns<Bit>({{5, 0}, {5, 1}, {7, 0}}, {Bit{1}, Bit{0}, Bit{0}});
    Bytes expected;
    for (std::uint64_t w : {5ull, 0ull, 2ull}) put64(expected, w);
    for (std::uint64_t w : {std::uint64_t{0}, std::uint64_t{1}, kMax}) put64(expected, w);
    for (std::uint8_t b : {0x01, 0xFF, 0x00}) expected.push_back(b);
    const Bytes block = encode(c);
    ASSERT_EQ(block.size(), 51u);
    EXPECT_EQ(block, expected);

    auto back = EventColumns<Bit>::decode(block);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->times, c.times);
    EXPECT_EQ(back->values, c.values);
}

// Empty columns encode to no bytes, and zero bytes decode without error, since 0 is a multiple of
// any event width.
TEST(ColumnBlock, EmptyBlockAndEmptyColumns) {
    EXPECT_TRUE(encode(EventColumns<LogicComposite>{}).empty());
    auto back = EventColumns<double>::decode({});
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->times.empty());
    EXPECT_TRUE(back->values.empty());
}

// Value columns of every type, byte for byte.
TEST(ColumnBlock, ValueColumnsByteForByte) {
    {  // i32 wraps from the largest to the smallest value with the difference 1.
        // 2147483647 is written as is; -2147483648 - 2147483647 is -4294967295, which is 1 modulo
        // 2^32.
        const auto c = columns<std::int32_t>({{0, 0}, {0, 0}}, {2147483647, -2147483648});
        Bytes expected = zero_times(2);
        put32(expected, 2147483647u);
        put32(expected, 1u);
        EXPECT_EQ(encode(c), expected);
        auto back = EventColumns<std::int32_t>::decode(expected);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back->values, c.values);
    }
    {  // i64 and BitComposite difference alike.
        // -1 is written as 2^64-1, 5-(-1) as 6 and INT64_MIN-5 as 2^63-5. The BitComposite words
        // 2^64-1, 5 and 2^63 give the same differences modulo 2^64, so both encodings must match
        // byte for byte.
        const auto c = columns<std::int64_t>({{0, 0}, {0, 0}, {0, 0}},
                                             {-1, 5, std::numeric_limits<std::int64_t>::min()});
        Bytes expected = zero_times(3);
        put64(expected, kMax);
        put64(expected, 6);
        put64(expected, 0x8000000000000000ull - 5);
        EXPECT_EQ(encode(c), expected);
        const auto b = columns<BitComposite>({{0, 0}, {0, 0}, {0, 0}}, {BitComposite{kMax}, BitComposite{5},
                                                                        BitComposite{0x8000000000000000ull}});
        EXPECT_EQ(encode(b), expected);
        auto back = EventColumns<BitComposite>::decode(expected);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back->values, b.values);
    }
    {  // LogicComposite: 128-bit image differences, low word first.
        // A Known value's image is its bits and Unknown's image is 2^64, so the differences are 3,
        // 2^64-3, 0 and 1-2^64, each taking 16 bytes.
        const auto c = columns<LogicComposite>({{0, 0}, {0, 0}, {0, 0}, {0, 0}},
                                               {LogicComposite::Known(3), LogicComposite::Unknown(),
                                                LogicComposite::Unknown(), LogicComposite::Known(1)});
        Bytes expected = zero_times(4);
        put64(expected, 3);  // 3
        put64(expected, 0);
        put64(expected, kMax - 2);  // 2^64 - 3
        put64(expected, 0);
        put64(expected, 0);  // 0
        put64(expected, 0);
        put64(expected, 1);  // 1 - 2^64 mod 2^128
        put64(expected, kMax);
        EXPECT_EQ(encode(c), expected);
        auto back = EventColumns<LogicComposite>::decode(expected);
        ASSERT_TRUE(back.ok());
        ASSERT_EQ(back->values.size(), 4u);
        EXPECT_FALSE(back->values[0].unknown);
        EXPECT_EQ(back->values[0].bits, 3u);
        EXPECT_TRUE(back->values[1].unknown);
        EXPECT_TRUE(back->values[2].unknown);
        EXPECT_FALSE(back->values[3].unknown);
        EXPECT_EQ(back->values[3].bits, 1u);
    }
    {  // Floats are copied bit for bit, NaN payloads and -0 included.
        // NaN never compares equal and -0.0 equals 0.0 under ==, so these checks compare bit
        // patterns; the expected bytes are each value's own bits, not differences.
        const double nan = std::bit_cast<double>(0x7FF8DEADBEEF0001ull);
        const auto c = columns<double>({{0, 0}, {0, 0}, {0, 0}}, {1.5, nan, -0.0});
        Bytes expected = zero_times(3);
        put64(expected, std::bit_cast<std::uint64_t>(1.5));
        put64(expected, 0x7FF8DEADBEEF0001ull);
        put64(expected, 0x8000000000000000ull);
        EXPECT_EQ(encode(c), expected);
        auto back = EventColumns<double>::decode(expected);
        ASSERT_TRUE(back.ok());
        ASSERT_EQ(back->values.size(), 3u);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(back->values[1]), 0x7FF8DEADBEEF0001ull);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(back->values[2]), 0x8000000000000000ull);
    }
}

// Bytes that no encoder writes still decode.
TEST(ColumnBlock, DecodesForeignValueBytes) {
    // Each case feeds the same value bytes to a Bit decode and a Logic decode. The expectations
    // follow a running byte sum modulo 256 that restarts from each decoded value.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> value_bytes;
        std::vector<std::uint8_t> bits;    // expected Bit values
        std::vector<std::uint8_t> logics;  // expected Logic indices
    };
    // First case: Bit reads 2 as 0, then 0+0xFF as 0, while Logic keeps 2, then 2+0xFF = 0x101,
    // which is 1. Second: Logic 5+5 = 10 is above 8. Third: 9 reads 0 for both, so the next byte 1
    // gives 1 for both.
    const std::vector<Case> cases = {
        {"bit sum 2 reads 0, next adds to 0", {0x02, 0xFF}, {0, 0}, {2, 1}},
        {"logic sum above 8 reads U", {0x05, 0x05}, {0, 0}, {5, 0}},
        {"sums restart from the decoded value", {0x09, 0x01}, {0, 1}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes block = zero_times(c.value_bytes.size());
        block.insert(block.end(), c.value_bytes.begin(), c.value_bytes.end());
        auto bits = EventColumns<Bit>::decode(block);
        auto logics = EventColumns<Logic>::decode(block);
        ASSERT_TRUE(bits.ok());
        ASSERT_TRUE(logics.ok());
        for (std::size_t i = 0; i < c.bits.size(); ++i) {
            EXPECT_EQ(bits->values[i].value, c.bits[i]) << i;
            EXPECT_EQ(logics->values[i].index, c.logics[i]) << i;
        }
    }
    // A LogicComposite sum with a high word other than 0 or 1 reads Unknown and
    // the next step adds to the Unknown image 2^64.
    Bytes block = zero_times(2);
    // Low word 7 with high word 5 is neither 0 nor 1 high, so the value is Unknown. Adding low 9
    // and high 2^64-1 to the image 2^64 wraps to 9 modulo 2^128.
    put64(block, 7);
    put64(block, 5);
    put64(block, 9);
    put64(block, kMax);  // 2^64 + 9 - 2^64 = 9
    auto lc = EventColumns<LogicComposite>::decode(block);
    ASSERT_TRUE(lc.ok());
    EXPECT_TRUE(lc->values[0].unknown);
    EXPECT_FALSE(lc->values[1].unknown);
    EXPECT_EQ(lc->values[1].bits, 9u);
}

// The bit rule for every byte from both values: 1 exactly when the previous
// value plus the byte is 1 (mod 256), so that only 0 keeps a value, 1 flips it
// and every other byte reads 0.
TEST(ColumnBlock, BitDecodingFollowsTheSumRuleForEveryByte) {
    // The first byte equals from, so the first event decodes to from itself, and the trailing 0
    // shows the decoded value carries over. For example, from 1 with byte 0 gives 1, from 1 with
    // 0xFF gives 0, and from 0 with 2 gives 0.
    for (const std::uint8_t from : {0, 1}) {
        for (int b = 0; b < 256; ++b) {
            Bytes block = zero_times(3);
            block.push_back(from);
            block.push_back(static_cast<std::uint8_t>(b));
            block.push_back(0);  // keeps what the byte gave
            const auto bits = EventColumns<Bit>::decode(block);
            ASSERT_TRUE(bits.ok());
            const std::uint8_t expected = static_cast<std::uint8_t>(from + b) == 1 ? 1 : 0;
            EXPECT_EQ(bits->values[0].value, from);
            EXPECT_EQ(bits->values[1].value, expected) << "from " << int(from) << " byte " << b;
            EXPECT_EQ(bits->values[2].value, expected) << "from " << int(from) << " byte " << b;
        }
    }
}

// A Bit event is 17 bytes, so 40, 35 and 1 all leave a remainder and the message names both the
// length and the width; a LogicComposite event is 32 bytes.
TEST(ColumnBlock, WrongSizeIsRefusedWithItsText) {
    struct Case {
        std::size_t length;
        const char* message;
    };
    for (const Case& c :
         {Case{40, "Tried to create events with slice of wrong size: 40 is not divisible by 17"},
          Case{35, "Tried to create events with slice of wrong size: 35 is not divisible by 17"},
          Case{1, "Tried to create events with slice of wrong size: 1 is not divisible by 17"}}) {
        const Bytes block(c.length, 0);
        auto r = EventColumns<Bit>::decode(block);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message);
    }
    auto lc = EventColumns<LogicComposite>::decode(Bytes(33, 0));
    ASSERT_FALSE(lc.ok());
    EXPECT_EQ(lc.error().message(),
              "Tried to create events with slice of wrong size: 33 is not divisible by 32");
}

// A sink that takes a given number of writes and then fails.
struct FailingSink {
    // Writes still accepted; once it is 0, every write returns false. The error that encode then
    // returns carries take_error's message, as the test checks.
    std::size_t writes_left;
    // Size of each accepted write, showing how the encoder splits its output.
    std::vector<std::size_t> widths;
    Bytes bytes;
    bool write(const void* p, std::size_t n) {
        if (writes_left == 0) return false;
        --writes_left;
        widths.push_back(n);
        auto* b = static_cast<const std::uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
        return true;
    }
    Error take_error() { return Error("sink is full"); }
};

TEST(ColumnBlock, FailingSinkStopsWithItsErrorAndKeepsWhatWasWritten) {
    const auto c = columns<std::int32_t>({{1, 0}, {2, 0}}, {7, 9});
    const Bytes full = encode(c);
    // Allowing 0, 1, 3 or 5 writes stops the encoding before anything, inside either time column,
    // or just before the last value. The accepted bytes must be a prefix of the full encoding.
    for (std::size_t allowed : {0u, 1u, 3u, 5u}) {
        FailingSink sink{allowed, {}, {}};
        auto r = EventColumns<std::int32_t>::encode(c, sink);
        ASSERT_FALSE(r.ok()) << allowed;
        EXPECT_EQ(r.error().message(), "sink is full");
        EXPECT_EQ(sink.widths.size(), allowed);
        EXPECT_EQ(sink.bytes, Bytes(full.begin(), full.begin() + static_cast<long>(sink.bytes.size())));
    }
    // One write per field, of the field's own width.
    FailingSink sink{100, {}, {}};
    ASSERT_TRUE(EventColumns<std::int32_t>::encode(c, sink).ok());
    // Two int32 events produce two physical words, two second time words, then two 4-byte values,
    // each as its own write.
    EXPECT_EQ(sink.widths, (std::vector<std::size_t>{8, 8, 8, 8, 4, 4}));
}

// Each typed test below runs once for every stored value type.
template <typename T>
class ColumnRoundTrip : public ::testing::Test {};
using AllValueTypes =
    ::testing::Types<Bit, Logic, std::int32_t, std::int64_t, double, BitComposite, LogicComposite>;
TYPED_TEST_SUITE(ColumnRoundTrip, AllValueTypes);

// Draws a value of type T from one random word. Bit takes the low bit, Logic an index 0 to 8, and
// integers truncate. Doubles take any bit pattern, NaNs included. LogicComposite is Unknown one
// time in four, otherwise Known with the word rotated right by two.
template <typename T>
T random_value(std::mt19937_64& rng) {
    const std::uint64_t w = rng();
    if constexpr (std::is_same_v<T, Bit>)
        return Bit{static_cast<std::uint8_t>(w & 1)};
    else if constexpr (std::is_same_v<T, Logic>)
        return Logic{static_cast<std::uint8_t>(w % 9)};
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return static_cast<std::int32_t>(w);
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return static_cast<std::int64_t>(w);
    else if constexpr (std::is_same_v<T, double>)
        return std::bit_cast<double>(w);
    else if constexpr (std::is_same_v<T, BitComposite>)
        return BitComposite{w};
    else
        return (w & 3) == 0 ? LogicComposite::Unknown() : LogicComposite::Known(w >> 2 | (w << 62));
}

// Round-trip equality: doubles compare by bit pattern so NaNs match, and LogicComposite ignores
// the bits of Unknown values.
template <typename T>
bool same(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, double>)
        return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
    else if constexpr (std::is_same_v<T, LogicComposite>)
        return a.unknown == b.unknown && (a.unknown || a.bits == b.bits);
    else
        return a == b;
}

TYPED_TEST(ColumnRoundTrip, RandomColumnsSurviveEncoding) {
    using T = TypeParam;
    std::mt19937_64 rng(42);
    EventColumns<T> c;
    LogicalTime t{kMax - 1000, 0};  // physical times near the top: sums must wrap back exactly
    // About one event in three moves time on. Physical time grows by 0 or 1, and the second word
    // is reset, one time in five near 2^64 so its differences wrap; other events repeat the
    // previous time.
    for (int i = 0; i < 3000; ++i) {
        if (rng() % 3 == 0)
            t = LogicalTime{t.physical + rng() % 2, rng() % 5 == 0 ? kMax - rng() % 3 : rng() % 4};
        c.times.push_back(t);
        c.values.push_back(random_value<T>(rng));
    }
    const Bytes block = encode(c);
    // The block is exactly event count times the per-type event width, with no header.
    ASSERT_EQ(block.size(), c.size() * kBytesPerEvent<T>);
    auto back = EventColumns<T>::decode(block);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back->times, c.times);
    ASSERT_EQ(back->values.size(), c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) ASSERT_TRUE(same(back->values[i], c.values[i])) << i;
}

// Decoding appends after the events a list already holds, whether the list
// has room for the block or must grow, and keeps those events as they were.
TYPED_TEST(ColumnRoundTrip, DecodeAppendsAfterWhatTheListHolds) {
    using T = TypeParam;
    std::mt19937_64 rng(7);
    // Builds n events whose physical time never decreases from t, each with a second word 0 to 3
    // and a random value.
    const auto make = [&](std::size_t n, LogicalTime t) {
        EventColumns<T> c;
        for (std::size_t i = 0; i < n; ++i) {
            t = LogicalTime{t.physical + rng() % 3, rng() % 4};
            c.times.push_back(t);
            c.values.push_back(random_value<T>(rng));
        }
        return c;
    };
    const EventColumns<T> held = make(37, LogicalTime{5, 0});
    // This block starts near 2^64 so its time differences wrap.
    const EventColumns<T> block_events = make(501, LogicalTime{kMax - 700, 0});
    const Bytes block = encode(block_events);
    for (const bool room : {false, true}) {
        SCOPED_TRACE(room ? "with room" : "growing");
        EventColumns<T> out = held;
        // Asks to drop spare capacity so the growing round must reallocate during the append. The
        // other round reserves 2000 slots, more than the 538 events, so the append fits in place.
        out.times.shrink_to_fit();
        out.values.shrink_to_fit();
        if (room) {
            out.times.reserve(2000);
            out.values.reserve(2000);
        }
        ASSERT_TRUE(EventColumns<T>::decode_append(block, out).ok());
        ASSERT_EQ(out.times.size(), held.size() + block_events.size());
        ASSERT_EQ(out.values.size(), out.times.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            // The first 37 entries must be the held events unchanged, the rest the decoded block
            // in order.
            const auto& expected = i < held.size() ? held : block_events;
            const std::size_t k = i < held.size() ? i : i - held.size();
            ASSERT_EQ(out.times[i], expected.times[k]) << i;
            ASSERT_TRUE(same(out.values[i], expected.values[k])) << i;
        }
    }
}

// Simulator words become stored values by each type's rule.
TEST(EventColumnsExtend, ReadsRawSimulatorValues) {
    using tavrin::from_simulator::Event;
    // The expectations fit reading only the low byte for Bit and Logic. 257 and 2^32+1 end in 1
    // and read 1. 265 ends in 9 and 2^32-1 in 0xFF, both reading Bit 0 and Logic index 0. i32
    // keeps the low 32 bits, so 2^32+1 is 1 and 2^32-1 is -1; i64 keeps the whole word.
    const std::vector<Event> raw = {
        {{1, 0}, 257}, {{2, 0}, 265}, {{3, 0}, 2}, {{4, 0}, (1ull << 32) + 1}, {{5, 0}, (1ull << 32) - 1}};
    EventColumns<Bit> bits;
    bits.extend(std::span<const Event>(raw));
    EventColumns<Logic> logics;
    logics.extend(std::span<const Event>(raw));
    EventColumns<std::int32_t> i32s;
    i32s.extend(std::span<const Event>(raw));
    EventColumns<std::int64_t> i64s;
    i64s.extend(std::span<const Event>(raw));
    EXPECT_EQ(bits.values, (ColumnList<Bit>{Bit{1}, Bit{0}, Bit{0}, Bit{1}, Bit{0}}));
    EXPECT_EQ(logics.values, (ColumnList<Logic>{Logic{1}, Logic{0}, Logic{2}, Logic{1}, Logic{0}}));
    EXPECT_EQ(i32s.values, (ColumnList<std::int32_t>{257, 265, 2, 1, -1}));
    EXPECT_EQ(i64s.values[4], 4294967295);
    EXPECT_EQ(bits.times, (ColumnList<LogicalTime>{{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}));

    // Appending one event at a time keeps growth amortised.
    EventColumns<Bit> one_by_one;
    // After 1000 single-event appends the capacity must stay under 2048, so growth never leaves
    // more than about twice the needed room.
    for (int i = 0; i < 1000; ++i) one_by_one.extend(std::span<const Event>(raw.data(), 1));
    EXPECT_EQ(one_by_one.size(), 1000u);
    EXPECT_LT(one_by_one.times.capacity(), 2048u);
}

}  // namespace
}  // namespace quarrow::simulation::layer_tree
