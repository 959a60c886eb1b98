// Golden byte vectors of the simulator protocol, built by hand from the wire
// tables, plus the decoder's limits and failures.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrin/src/codec.hpp"

namespace tavrin {
namespace {

using namespace from_simulator;
using namespace to_simulator;
using Bytes = std::vector<std::uint8_t>;

// A malformed literal fails the current test, and the empty vector returned lets the test carry on
// instead of crashing.
Bytes hex(std::string_view text) {
    auto b = parse_hex_bytes(text);
    EXPECT_TRUE(b.has_value()) << text;
    return b.value_or(Bytes{});
}

// The left operand is taken by value, so chains such as hex(a) + str(b) + hex(c) build a new
// buffer without touching the named operands.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void append(Bytes& a, const Bytes& b) { a.insert(a.end(), b.begin(), b.end()); }

// Writes a one-byte length before the raw characters. This equals the wire's varint length only
// for strings under 128 bytes, because the static_cast keeps just the low byte.
Bytes str(std::string_view s) {
    Bytes out;
    out.reserve(s.size() + 1);
    out.push_back(static_cast<std::uint8_t>(s.size()));
    for (char c : s) out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

// A failure is recorded with the error text and a hex dump, but the partly filled message is still
// returned so later checks run and show what was decoded.
MessageFromSimulator decode_ok(const Bytes& bytes) {
    MessageFromSimulator m;
    auto err = decode_into(bytes, m);
    EXPECT_FALSE(err.has_value()) << (err ? err->message() : "") << " for " << hex_bytes(bytes);
    return m;
}

// --- messages to the simulator ------------------------------------------------

struct ToCase {
    const char* name;
    MessageToSimulator message;
    // Expected output in hex_bytes form: lowercase pairs separated by single spaces.
    const char* bytes;
    const char* text;
};

class ToSimulatorGolden : public ::testing::TestWithParam<ToCase> {};

// Each case is checked three ways: encoding gives the golden bytes, decoding those bytes gives the
// same message, and debug_text gives the expected text.
TEST_P(ToSimulatorGolden, EncodesDecodesAndShows) {
    const ToCase& c = GetParam();
    EXPECT_EQ(hex_bytes(encode(c.message)), c.bytes);
    MessageToSimulator back;
    auto err = decode_into(hex(c.bytes), back);
    ASSERT_FALSE(err) << err->message();
    EXPECT_EQ(back, c.message);
    EXPECT_EQ(debug_text(c.message), c.text);
}

// RunFor300 shows the layout: tag 00, run kind 02 (For), then 300 as a varint. 300 is
// 0b1_0010_1100; its low seven bits 0x2c with the continuation bit give ac, and 300 >> 7 = 2 gives
// 02. An id pair is two varints, so 200 becomes c8 01 and 4294967295 becomes ff ff ff ff 0f. The
// last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, ToSimulatorGolden,
    ::testing::Values(ToCase{"RunUnbounded", Run{RunTime::unbounded()}, "00 00", "Run(Unbounded)"},
                      ToCase{"RunFor300", Run{RunTime::for_time(300)}, "00 02 ac 02", "Run(For(300))"},
                      ToCase{"RunUntil", Run{RunTime{RunTime::Kind::Until, 5}}, "00 01 05", "Run(Until(5))"},
                      ToCase{"RunForMax", Run{RunTime::for_time(UINT64_MAX)},
                             "00 02 ff ff ff ff ff ff ff ff ff 01", "Run(For(18446744073709551615))"},
                      ToCase{"Pause", Pause{}, "01", "Pause"}, ToCase{"Stop", Stop{}, "02", "Stop"},
                      ToCase{"Track", TrackSignals{{{3, 0}, {3, 1}}}, "03 02 03 00 03 01",
                             "TrackSignals([SignalElementId(3[0]), SignalElementId(3[1])])"},
                      ToCase{"TrackNone", TrackSignals{}, "03 00", "TrackSignals([])"},
                      ToCase{"Untrack", UntrackSignals{{{200, 4294967295u}}}, "04 01 c8 01 ff ff ff ff 0f",
                             "UntrackSignals([SignalElementId(200[4294967295])])"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- messages from the simulator ----------------------------------------------

TEST(FromSimulatorGolden, RunStateNotices) {
    // These four notices carry no payload, and their tag byte is also their index in the message
    // variant.
    const char* names[] = {"SimulationStarted", "SimulationPaused", "SimulationResumed", "SimulationStopped"};
    for (std::uint8_t tag = 0; tag < 4; ++tag) {
        MessageFromSimulator m = decode_ok(Bytes{tag});
        EXPECT_EQ(m.index(), tag);
        EXPECT_EQ(debug_text(m), names[tag]);
        EXPECT_EQ(encode(m), Bytes{tag});
    }
}

// The bytes read as: tag 05; range (0,0) to (10,0); one signal with id 3 and element 0; one event
// at (10,0) with value 1; no reports.
TEST(FromSimulatorGolden, EventsBatchAsInTheExample) {
    // range (0,0)..(10,0); one signal (3,0) with one event (10,0) value 1; no reports
    Bytes bytes = hex("05  00 00 0a 00  01  03 00 01 0a 00 01  00");
    MessageFromSimulator m = decode_ok(bytes);
    ASSERT_EQ(m.index(), events_tag);
    const EventsUpdate& u = std::get<EventsUpdate>(m);
    EXPECT_EQ(u.time_range, (TimeRange{{0, 0}, {10, 0}}));
    ASSERT_EQ(u.signals.size(), 1u);
    EXPECT_EQ(u.signals[0].element_id, (SignalElementId{3, 0}));
    // Events are reached through events_of for a signal, not through a member of SignalEvents.
    ASSERT_EQ(u.events_of(u.signals[0]).size(), 1u);
    EXPECT_EQ(u.events_of(u.signals[0])[0], (Event{{10, 0}, 1}));
    EXPECT_EQ(
        debug_text(m),
        "Events(EventsUpdate { time_range: (0 fs, 0 \u03B4)..(10 fs, 0 \u03B4), signals: [SignalEvents { "
        "element_id: SignalElementId(3[0]), events: [Event { time: (10 fs, 0 \u03B4), value: RawValue(1) }] "
        "}], reports: [] })");
    // Re-encoding gives back the same bytes, so the encoder writes these values in the same
    // minimal varint form.
    EXPECT_EQ(encode(m), bytes);
}

TEST(FromSimulatorGolden, EventsWithSeveralSignalsAndReports) {
    Bytes bytes = hex("05 80 01 00 90 4e 03") +  // (128,0)..(10000,3)
                  hex("02") +                    // two signals
                  hex("07 02 02 80 01 00 00 81 01 01 ff ff ff ff ff ff ff ff ff 01") +
                  hex("08 00 00") +  // a signal with no events
                  hex("02") +        // two reports
                  hex("05 02") + str("hi") + hex("01") + str("a.vhd") + hex("0c 05") + hex("90 4e 03") +
                  str("\"q\"\n") + hex("03") + str("") + hex("ff ff ff ff 0f 00");
    MessageFromSimulator m = decode_ok(bytes);
    const EventsUpdate& u = std::get<EventsUpdate>(m);
    EXPECT_EQ(u.time_range, (TimeRange{{128, 0}, {10000, 3}}));
    ASSERT_EQ(u.signals.size(), 2u);
    EXPECT_THAT(u.events_of(u.signals[0]),
                ::testing::ElementsAre(Event{{128, 0}, 0}, Event{{129, 1}, UINT64_MAX}));
    EXPECT_EQ(u.signals[1].element_id, (SignalElementId{8, 0}));
    EXPECT_TRUE(u.events_of(u.signals[1]).empty());
    ASSERT_EQ(u.reports.size(), 2u);
    EXPECT_EQ(u.reports[0], (Report{{5, 2}, "hi", Severity::Warning, "a.vhd", 12, 5}));
    EXPECT_EQ(u.reports[1], (Report{{10000, 3}, "\"q\"\n", Severity::Failure, "", 4294967295u, 0}));
    // Quotes and newlines in report strings are escaped in the debug text, as the second report
    // shows.
    EXPECT_EQ(
        debug_text(u.reports[0]),
        "Report { time: (5 fs, 2 \u03B4), message: \"hi\", severity: Warning, file: \"a.vhd\", line: 12, "
        "column: 5 }");
    EXPECT_EQ(
        debug_text(u.reports[1]),
        "Report { time: (10000 fs, 3 \u03B4), message: \"\\\"q\\\"\\n\", severity: Failure, file: \"\", "
        "line: 4294967295, column: 0 }");
    EXPECT_EQ(encode(m), bytes);
}

// Module layout: a name option (00 absent, 01 present and then a string), a kind, a submodule list
// and a signal list. A signal is a name, a varint id and a type tag: Bit 0, Logic 1, Integer 2,
// Real 3, Array 4, Record 5, Unsupported 6. The integer bounds are zigzag, so -128 is ff 01 and
// 127 is fe 01, and the array's left bound 7 becomes 0e.
Bytes golden_hierarchy_bytes() {
    return hex("04 01 01") + str("top") + hex("00 00 00 00 00 00 f0 3f") + hex("01") +
           // root module: no name, DesignEntity("e", "a")
           hex("00 00") + str("e") + str("a") +
           // one submodule: Package named "pkg", no submodules, no signals
           hex("01  01") + str("pkg") + hex("01 00 00") + hex("06") + str("clk") + hex("01 00") +  // Bit
           str("n") + hex("02 02 ff 01 fe 01 00") +  // Integer -128 to 127
           str("r") +
           hex("03 03 00 00 00 00 00 00 00 00  00 00 00 00 00 00 f0 3f 01") +  // Real 0.0 downto 1.0
           str("v") + hex("04 04 0e 00 01 08 01") +                            // Array 7 downto 0 of 8 Logic
           str("rec") + hex("05 05 01") + str("a") + hex("00 00 01") +  // Record { a: Bit @0 }, 1 element
           str("u") + hex("06 06");                                     // Unsupported
}

// Builds by hand the same tree the golden bytes hold, so equality checks the decoder and encoding
// checks the encoder, each on its own.
DesignHierarchy golden_hierarchy() {
    DesignHierarchy h;
    h.simulation_id = 1;
    h.name = "top";
    h.start_time = 1.0;
    Module root;
    root.kind.v = ModuleKind::DesignEntity{"e", "a"};
    Module pkg;
    pkg.name = "pkg";
    pkg.kind.v = ModuleKind::Package{};
    root.submodules.push_back(pkg);
    root.signals.push_back({"clk", 1, SignalType::Bit{}});
    root.signals.push_back({"n", 2, SignalType::Integer{-128, 127, Direction::To}});
    root.signals.push_back({"r", 3, SignalType::Real{0.0, 1.0, Direction::Downto}});
    SignalType::Array arr;
    arr.left = 7;
    arr.right = 0;
    arr.direction = Direction::Downto;
    arr.element_count = 8;
    *arr.element_type = SignalType::Logic{};
    root.signals.push_back({"v", 4, arr});
    SignalType::Record rec;
    rec.fields.push_back({"a", SignalType::Bit{}, 0});
    rec.element_count = 1;
    root.signals.push_back({"rec", 5, rec});
    root.signals.push_back({"u", 6, SignalType::Unsupported{}});
    h.root_modules.push_back(root);
    return h;
}

TEST(FromSimulatorGolden, DesignHierarchy) {
    Bytes bytes = golden_hierarchy_bytes();
    MessageFromSimulator m = decode_ok(bytes);
    ASSERT_EQ(m.index(), design_hierarchy_tag);
    EXPECT_EQ(std::get<DesignHierarchy>(m), golden_hierarchy());
    EXPECT_EQ(encode(MessageFromSimulator{golden_hierarchy()}), bytes);
    std::string text = debug_text(m);
    EXPECT_THAT(text,
                ::testing::StartsWith("DesignHierarchy(DesignHierarchy { simulation_id: SimulationId(1), "));
    EXPECT_THAT(text, ::testing::EndsWith(")"));
    // Only fragments are checked here; the full nested text is covered by the design hierarchy
    // debug test.
    EXPECT_THAT(text, ::testing::HasSubstr("Signal { name: \"clk\", id: SignalInstanceId(1), typ: Bit }"));
}

// Decoding reads one message and ignores what follows it. Nothing from the extra bytes is kept, as
// re-encoding yields only the first message.
TEST(FromSimulatorGolden, TrailingBytesAreIgnored) {
    EXPECT_EQ(decode_ok(hex("01 ff ff 00")).index(), 1u);
    Bytes events = hex("05 00 00 0a 00 01 03 00 01 0a 00 01 00");
    MessageFromSimulator m = decode_ok(events + hex("05 06 07"));
    EXPECT_EQ(encode(m), events);
}

// The first message gives signal (3,0) two events; the second gives one signal (4,1) with one
// event. Checking u.events afterwards shows nothing from the first decode is left. The last decode
// swaps the variant for SimulationResumed.
TEST(FromSimulatorGolden, DecodeIntoReusesStorageAcrossMessages) {
    MessageFromSimulator m;
    ASSERT_FALSE(decode_into(hex("05 00 00 0a 00 01 03 00 02 0a 00 01 0b 00 00 00"), m));
    ASSERT_FALSE(decode_into(hex("05 00 00 0a 00 01 04 01 01 0c 00 07 00"), m));
    const EventsUpdate& u = std::get<EventsUpdate>(m);
    ASSERT_EQ(u.signals.size(), 1u);
    EXPECT_EQ(u.signals[0].element_id, (SignalElementId{4, 1}));
    EXPECT_THAT(u.events, ::testing::ElementsAre(Event{{12, 0}, 7}));
    ASSERT_FALSE(decode_into(hex("02"), m));
    EXPECT_EQ(m.index(), 2u);
}

// --- primitives ---------------------------------------------------------------

struct VarintCase {
    const char* bytes;
    // A value of kNone means the read must fail with error.
    bool wide;  // 64-bit instead of 32-bit
    std::optional<std::uint64_t> value;
    DecodeErrorKind error;
};

class VarintLimits : public ::testing::TestWithParam<VarintCase> {};

// The 0xff padding must be left unread, since remaining() has to equal it, and a value must not be
// changed by bytes after its end. An EndOfInput case is only checked unpadded, because the padding
// would extend its varint.
TEST_P(VarintLimits, ReadsOrRefuses) {
    const VarintCase& c = GetParam();
    // Alone, and followed by more bytes (where a varint is read a word at a time).
    for (std::size_t padding : {0u, 3u, 12u}) {
        SCOPED_TRACE(padding);
        Bytes bytes = hex(c.bytes);
        bytes.insert(bytes.end(), padding, 0xff);
        wire::Reader r(bytes);
        std::uint64_t got = 0;
        bool ok;
        if (c.wide) {
            ok = r.varint64(got, "v");
        } else {
            std::uint32_t v32 = 0;
            ok = r.varint32(v32, "v");
            got = v32;
        }
        if (c.value) {
            ASSERT_TRUE(ok) << r.error().message();
            EXPECT_EQ(got, *c.value);
            EXPECT_EQ(r.remaining(), padding);
        } else if (padding == 0 || c.error != DecodeErrorKind::EndOfInput) {
            ASSERT_FALSE(ok);
            EXPECT_EQ(r.error().kind, c.error);
            // Errors report the offset where the varint starts, not where the bad byte is.
            EXPECT_EQ(r.error().offset, 0u);
        }
    }
}

constexpr auto kNone = std::nullopt;
// A 32-bit varint may take at most five bytes: four give 28 bits, so the fifth may add only 0x0f,
// and its continuation bit must be clear. A non-minimal form such as 80 80 80 80 00 is still
// accepted when in range. A 64-bit varint may take ten bytes, and nine give 63 bits, so the tenth
// must be 00 or 01.
INSTANTIATE_TEST_SUITE_P(
    Table, VarintLimits,
    ::testing::Values(VarintCase{"00", false, 0, {}}, VarintCase{"7f", false, 127, {}},
                      VarintCase{"80 01", false, 128, {}},
                      VarintCase{"ff ff ff ff 0f", false, 4294967295u, {}},
                      VarintCase{"80 80 80 80 00", false, 0, {}},  // longer than needed, still in range
                      VarintCase{"ff ff ff ff 10", false, kNone, DecodeErrorKind::BadVarint},
                      VarintCase{"ff ff ff ff 8f", false, kNone, DecodeErrorKind::BadVarint},
                      VarintCase{"80 80 80 80 80 01", false, kNone, DecodeErrorKind::BadVarint},
                      VarintCase{"ff ff ff ff 8f 01", false, kNone, DecodeErrorKind::BadVarint},
                      VarintCase{"d5 d5 aa d5 05", false, 0x5aaaaad5u, {}},
                      VarintCase{"81 80 80 80 80 80 80 40", true, 0x0080000000000001ull, {}},
                      VarintCase{"ff ff ff ff ff ff ff 7f", true, 0x00ffffffffffffffull, {}},
                      VarintCase{"80 80 80 80 80 80 80 80 01", true, 1ull << 56, {}},
                      VarintCase{"e8 8d ec 8f f7 23", true, 1234567890664ull, {}},
                      VarintCase{"ff ff", false, kNone, DecodeErrorKind::EndOfInput},
                      VarintCase{"", false, kNone, DecodeErrorKind::EndOfInput},
                      VarintCase{"ff ff ff ff ff ff ff ff ff 01", true, UINT64_MAX, {}},
                      VarintCase{"80 80 80 80 80 80 80 80 80 01", true, 1ull << 63, {}},
                      VarintCase{"ff ff ff ff 0f", true, 4294967295u, {}},
                      VarintCase{"ff ff ff ff 1f", true, 8589934591u, {}},
                      VarintCase{"ff ff ff ff ff ff ff ff ff 02", true, kNone, DecodeErrorKind::BadVarint},
                      VarintCase{"ff ff ff ff ff ff ff ff ff 81 00", true, kNone, DecodeErrorKind::BadVarint},
                      VarintCase{"ff ff ff ff ff ff ff ff ff", true, kNone, DecodeErrorKind::EndOfInput}));

// Zigzag moves the sign into the low bit: 0→0, -1→1, 1→2, -2→3. So INT32_MIN becomes 0xffffffff
// and needs five bytes, and -128 becomes 255, written ff 01.
TEST(Primitives, ZigzagAndFloats) {
    struct Case {
        std::int64_t value;
        bool wide;
        const char* bytes;
    };
    const Case cases[] = {
        {0, false, "00"},
        {-1, false, "01"},
        {1, false, "02"},
        {-2, false, "03"},
        {std::numeric_limits<std::int32_t>::min(), false, "ff ff ff ff 0f"},
        {std::numeric_limits<std::int32_t>::max(), false, "fe ff ff ff 0f"},
        {std::numeric_limits<std::int64_t>::min(), true, "ff ff ff ff ff ff ff ff ff 01"},
        {std::numeric_limits<std::int64_t>::max(), true, "fe ff ff ff ff ff ff ff ff 01"},
        {-128, true, "ff 01"},
    };
    for (const Case& c : cases) {
        Bytes out;
        wire::Writer w(out);
        if (c.wide)
            w.zigzag64(c.value);
        else
            w.zigzag32(static_cast<std::int32_t>(c.value));
        EXPECT_EQ(hex_bytes(out), c.bytes) << c.value;
        wire::Reader r(out);
        std::int64_t back = 0;
        if (c.wide) {
            ASSERT_TRUE(r.zigzag64(back, "z"));
        } else {
            std::int32_t b32 = 0;
            ASSERT_TRUE(r.zigzag32(b32, "z"));
            back = b32;
        }
        EXPECT_EQ(back, c.value);
    }
    Bytes out;
    wire::Writer w(out);
    // A double is written as its eight IEEE 754 bytes, low byte first, which is why 1.0 ends in f0
    // 3f.
    w.f64(1.0);
    EXPECT_EQ(hex_bytes(out), "00 00 00 00 00 00 f0 3f");
    w.f64(-0.0);
    w.f64(std::numeric_limits<double>::quiet_NaN());
    wire::Reader r(out);
    double a = 0, b = 1, nan = 0;
    ASSERT_TRUE(r.f64(a, "f") && r.f64(b, "f") && r.f64(nan, "f"));
    EXPECT_EQ(a, 1.0);
    // Negative zero keeps its sign bit and NaN stays NaN, so the bits are copied rather than
    // converted arithmetically.
    EXPECT_TRUE(b == 0.0 && std::signbit(b));
    EXPECT_TRUE(std::isnan(nan));
    // A read past the end fails with EndOfInput.
    EXPECT_FALSE(r.f64(a, "f"));
    EXPECT_EQ(r.error().kind, DecodeErrorKind::EndOfInput);
}

TEST(Primitives, Utf8Validation) {
    struct Case {
        const char* bytes;
        bool valid;
    };
    // Overlong forms, UTF-16 surrogates, code points above U+10FFFF, lone continuation bytes,
    // truncated sequences and 0xff are all rejected. The pure ASCII case and the truncated case
    // each have a run of ASCII bytes before the point being checked.
    const Case cases[] = {
        {"", true},
        {"61 62 63 64 65 66 67 68 69 6a", true},
        {"c3 a9", true},         // é
        {"ce b4", true},         // δ
        {"e2 82 ac", true},      // €
        {"f0 9f 98 80", true},   // U+1F600
        {"f4 8f bf bf", true},   // U+10FFFF
        {"c3 28", false},        // bad continuation
        {"c0 af", false},        // overlong
        {"e0 80 af", false},     // overlong
        {"ed a0 80", false},     // surrogate
        {"f4 90 80 80", false},  // beyond U+10FFFF
        {"f5 80 80 80", false},
        {"80", false},                          // lone continuation
        {"61 62 63 64 65 66 67 e2 82", false},  // cut short after an ASCII run
        {"ff", false},
    };
    for (const Case& c : cases) {
        Bytes b = hex(c.bytes);
        std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
        EXPECT_EQ(wire::is_valid_utf8(s), c.valid) << c.bytes;
    }
}

// --- decode failures ----------------------------------------------------------

struct ErrorCase {
    const char* name;
    Bytes bytes;
    DecodeErrorKind kind;
};

class FromSimulatorErrors : public ::testing::TestWithParam<ErrorCase> {};

// Both decoding entry points must fail with the same text. On an unexpected success, the message
// decoded so far is printed.
TEST_P(FromSimulatorErrors, FailsWithItsKind) {
    const ErrorCase& c = GetParam();
    MessageFromSimulator m;
    auto err = decode_into(c.bytes, m);
    ASSERT_TRUE(err.has_value()) << "decoded " << debug_text(m);
    EXPECT_EQ(err->kind, c.kind) << err->message();
    EXPECT_FALSE(err->message().empty());
    auto result = decode_message_from_simulator(c.bytes);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), err->message());
}

// Header: tag 04, simulation id 1, absent name, start time 0.0 as eight zero bytes, and one root
// module, which the caller supplies.
Bytes hierarchy_with_module(const Bytes& module) {
    return hex("04 01 00 00 00 00 00 00 00 00 00 01") + module;
}
// The wrapping module is unnamed, is a Package (kind 01), has no submodules and has one signal.
Bytes hierarchy_with_signal(const Bytes& signal) {
    return hierarchy_with_module(hex("00 01 00 01") + signal);
}

// Builds nested unnamed packages, each with one submodule. The innermost has no submodules, and
// then each level closes with an empty signal list, innermost first.
Bytes nested_modules(int depth) {
    Bytes m;
    for (int i = 0; i < depth; ++i) append(m, hex("00 01 01"));  // unnamed package with one submodule
    append(m, hex("00 01 00 00"));
    for (int i = 0; i < depth; ++i) append(m, hex("00"));  // no signals, each level
    return hierarchy_with_module(m);
}

// Each level is an Array from 0 to 1 (zigzag 1 is 02) in the To direction, with two elements of
// the next level; the innermost element is Bit.
Bytes nested_arrays(int depth) {
    Bytes t;
    for (int i = 0; i < depth; ++i) append(t, hex("04 00 02 00 02"));  // Array 0 to 1, 2 elements, of ...
    append(t, hex("00"));                                              // ... Bit
    return hierarchy_with_signal(str("s") + hex("01") + t);
}

// A record's field offset and element count follow the field's type, so after the innermost Bit
// the closing "00 01" pairs run from the innermost level outwards.
Bytes nested_records(int depth) {
    Bytes t;
    for (int i = 0; i < depth; ++i) append(t, hex("05 01") + str("f"));  // Record with one field f of ...
    append(t, hex("00"));
    for (int i = 0; i < depth; ++i) append(t, hex("00 01"));  // offset 0, element_count 1
    return hierarchy_with_signal(str("s") + hex("01") + t);
}

// Holds one signal with one event and stops before the report count.
const Bytes kEvents1 = hex("05 00 00 0a 00 01 03 00 01 0a 00 01");  // needs a report list after it

// A huge count does not make decoding fail before reading; the elements that follow are read until
// the input ends or a bad value appears. ReportStringTooLong gives length ff ff 03 = 65535 with
// one byte after it. A line number or array bound is 32-bit, so a fifth varint byte above 0x0f is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FromSimulatorErrors,
    ::testing::Values(
        ErrorCase{"Empty", {}, DecodeErrorKind::EndOfInput},
        ErrorCase{"UnknownTag", hex("06"), DecodeErrorKind::InvalidValue},
        ErrorCase{"HugeTag", hex("ff ff ff ff 0f"), DecodeErrorKind::InvalidValue},
        ErrorCase{"BadTagVarint", hex("80 80 80 80 10"), DecodeErrorKind::BadVarint},
        ErrorCase{"EventsCutInTimeRange", hex("05 00 00"), DecodeErrorKind::EndOfInput},
        ErrorCase{"EventsNoReportList", kEvents1, DecodeErrorKind::EndOfInput},
        ErrorCase{"EventSignalIdZero", hex("05 00 00 0a 00 01 00 00 01 0a 00 01 00"),
                  DecodeErrorKind::InvalidValue},
        ErrorCase{"EventSignalIdZeroLater", hex("05 00 00 0a 00 02 03 00 01 0a 00 01 00 05 00 00"),
                  DecodeErrorKind::InvalidValue},
        ErrorCase{"EventElementTooWide", hex("05 00 00 0a 00 01 03 80 80 80 80 10 00 00"),
                  DecodeErrorKind::BadVarint},
        ErrorCase{"EventValueTooWide",
                  hex("05 00 00 0a 00 01 03 00 01 0a 00 ff ff ff ff ff ff ff ff ff 02 00"),
                  DecodeErrorKind::BadVarint},
        ErrorCase{"HugeSignalCount", hex("05 00 00 0a 00 ff ff ff ff ff ff ff ff ff 01 03 00"),
                  DecodeErrorKind::EndOfInput},
        // A count is not trusted for memory, but the elements that do follow are still read.
        ErrorCase{"HugeCountThenSignalIdZero", hex("05 00 00 0a 00 ff ff ff ff ff ff ff ff ff 01 00 00 00"),
                  DecodeErrorKind::InvalidValue},
        ErrorCase{"HugeCountThenBadSeverity",
                  hex("05 00 00 0a 00 00 ff ff ff ff ff ff ff ff 7f 00 00 00 09 00 00 00"),
                  DecodeErrorKind::InvalidValue},
        ErrorCase{"HugeModuleCountThenBadOption", hex("04 01 00 00 00 00 00 00 00 00 00 ff ff ff ff 0f 05"),
                  DecodeErrorKind::BadOption},
        ErrorCase{"HugeEventCount", hex("05 00 00 0a 00 01 03 00 ff ff ff ff ff ff ff ff 7f 00"),
                  DecodeErrorKind::EndOfInput},
        ErrorCase{"HugeReportCount", hex("05 00 00 0a 00 00 ff ff ff ff 0f 00 00 00 00"),
                  DecodeErrorKind::EndOfInput},
        ErrorCase{"ReportSeverity4",
                  hex("05 00 00 0a 00 00 01 00 00") + str("m") + hex("04") + str("f") + hex("01 01"),
                  DecodeErrorKind::InvalidValue},
        ErrorCase{"ReportBadUtf8", hex("05 00 00 0a 00 00 01 00 00 02 c3 28 00") + str("f") + hex("01 01"),
                  DecodeErrorKind::BadUtf8},
        ErrorCase{"ReportStringTooLong", hex("05 00 00 0a 00 00 01 00 00 ff ff 03 6d"),
                  DecodeErrorKind::EndOfInput},
        ErrorCase{
            "ReportLineTooWide",
            hex("05 00 00 0a 00 00 01 00 00") + str("m") + hex("00") + str("f") + hex("ff ff ff ff 7f 00"),
            DecodeErrorKind::BadVarint},
        ErrorCase{"HierarchyCut", hex("04 01 00 00 00 f0"), DecodeErrorKind::EndOfInput},
        ErrorCase{"HierarchyNameOption2", hex("04 01 02 00 00 00 00 00 00 00 00 00"),
                  DecodeErrorKind::BadOption},
        ErrorCase{"ModuleNameOption2", hierarchy_with_module(hex("02 01 00 00")), DecodeErrorKind::BadOption},
        ErrorCase{"ModuleNameBadUtf8", hierarchy_with_module(hex("01 02 ed a0 01 00 00")),
                  DecodeErrorKind::BadUtf8},
        ErrorCase{"ModuleKind2", hierarchy_with_module(hex("00 02 00 00")), DecodeErrorKind::InvalidValue},
        ErrorCase{"SignalIdZero", hierarchy_with_signal(str("s") + hex("00 00")),
                  DecodeErrorKind::InvalidValue},
        ErrorCase{"SignalType7", hierarchy_with_signal(str("s") + hex("01 07")),
                  DecodeErrorKind::InvalidValue},
        ErrorCase{"Direction2", hierarchy_with_signal(str("s") + hex("01 02 00 00 02")),
                  DecodeErrorKind::InvalidValue},
        ErrorCase{"ArrayBoundTooWide",
                  hierarchy_with_signal(str("s") + hex("01 04 ff ff ff ff 1f 00 00 01 00")),
                  DecodeErrorKind::BadVarint},
        ErrorCase{"RealCut", hierarchy_with_signal(str("s") + hex("01 03 00 00 00")),
                  DecodeErrorKind::EndOfInput},
        ErrorCase{"DeepModules", nested_modules(100000), DecodeErrorKind::TooDeep},
        ErrorCase{"DeepArrays", nested_arrays(100000), DecodeErrorKind::TooDeep},
        ErrorCase{"DeepRecords", nested_records(100000), DecodeErrorKind::TooDeep},
        ErrorCase{"ModulesJustTooDeep", nested_modules(wire::max_nesting_depth + 1),
                  DecodeErrorKind::TooDeep},
        ErrorCase{"ArraysJustTooDeep", nested_arrays(wire::max_nesting_depth + 1), DecodeErrorKind::TooDeep}),
    [](const auto& info) { return std::string(info.param.name); });

// Exactly max_nesting_depth levels of each kind decode and re-encode to the same bytes.
TEST(FromSimulatorLimits, NestingUpToTheLimitDecodes) {
    for (const Bytes& bytes :
         {nested_modules(wire::max_nesting_depth), nested_arrays(wire::max_nesting_depth),
          nested_records(wire::max_nesting_depth)}) {
        MessageFromSimulator m = decode_ok(bytes);
        EXPECT_EQ(encode(m), bytes);
    }
}

TEST(FromSimulatorLimits, ErrorTellsWhereAndWhat) {
    MessageFromSimulator m;
    auto err = decode_into(hex("05 00 00 0a 00 01 00 00 00 00"), m);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, DecodeErrorKind::InvalidValue);
    // The offset is where the bad value begins: bytes 0 to 5 are the tag, the range and the count,
    // and byte 6 is the signal id.
    EXPECT_EQ(err->offset, 6u);
    EXPECT_EQ(err->message(), "invalid value at byte 6: signal id 0");
}

TEST(ToSimulatorErrors, FailsWithItsKind) {
    struct Case {
        const char* bytes;
        DecodeErrorKind kind;
    };
    // The cases are: no tag; unknown tag 05; Run with no kind; Run kind 03; For with no time; a
    // time whose tenth byte is too large; a count of two with only one id; a tracked signal id of
    // 0; and an untrack count far larger than the input.
    const Case cases[] = {
        {"", DecodeErrorKind::EndOfInput},
        {"05", DecodeErrorKind::InvalidValue},
        {"00", DecodeErrorKind::EndOfInput},
        {"00 03", DecodeErrorKind::InvalidValue},
        {"00 02", DecodeErrorKind::EndOfInput},
        {"00 02 ff ff ff ff ff ff ff ff ff 02", DecodeErrorKind::BadVarint},
        {"03 02 03 00", DecodeErrorKind::EndOfInput},
        {"03 01 00 00", DecodeErrorKind::InvalidValue},
        {"04 ff ff ff ff ff ff ff ff ff 01", DecodeErrorKind::EndOfInput},
    };
    for (const Case& c : cases) {
        MessageToSimulator m;
        auto err = decode_into(hex(c.bytes), m);
        ASSERT_TRUE(err) << c.bytes;
        EXPECT_EQ(err->kind, c.kind) << c.bytes << ": " << err->message();
    }
}

// --- round trips and diagnostic texts ------------------------------------------

TEST(RoundTrip, LargeBatchSurvivesExactly) {
    // Fifty signals of 1000 events each give mixed varint lengths in time and value. The 300
    // events at all-ones then make every field take ten bytes, and the report adds multi-byte
    // UTF-8.
    EventsUpdate u;
    u.time_range = {{1, 2}, {UINT64_MAX, UINT64_MAX}};
    std::vector<Event> changes;
    for (std::uint32_t s = 1; s <= 50; ++s) {
        changes.clear();
        for (std::uint64_t k = 0; k < 1000; ++k)
            changes.push_back({{k * 1'000'000 + s, k % 3}, (k * 0x9E3779B97F4A7C15ull) >> (s % 64)});
        u.add_signal({s, s * 3}, changes);
    }
    // Events at their longest form, ten bytes per field.
    changes.assign(300, Event{{UINT64_MAX, UINT64_MAX}, UINT64_MAX});
    u.add_signal({51, 0}, changes);
    u.reports.push_back({{7, 0}, "caf\u00e9 \u03B4", Severity::Error, "x.vhd", 1, 2});
    MessageFromSimulator m = u;
    Bytes bytes = encode(m);
    MessageFromSimulator back = decode_ok(bytes);
    EXPECT_EQ(back, m);
}

TEST(DebugText, StringsAndFloatsAreEscapedAndShown) {
    EventsUpdate u;
    u.reports.push_back(
        {{0, 0}, std::string("a\\b\t\x01\x7f\xc2\x85z\0", 10), Severity::Note, "\u00e9", 0, 0});
    std::string text = debug_text(u.reports[0]);
    EXPECT_THAT(text, ::testing::HasSubstr("message: \"a\\\\b\\t\\u{1}\\u{7f}\\u{85}z\\0\""));
    EXPECT_THAT(text, ::testing::HasSubstr("file: \"\u00e9\""));
}

TEST(HexBytes, ParsesLooseForms) {
    // Case, spaces, 0x prefixes and commas are all allowed. An odd number of digits or a non-hex
    // character gives no result, while an empty string gives an empty vector.
    EXPECT_EQ(parse_hex_bytes("00 02 AC 02"), (Bytes{0, 2, 0xac, 2}));
    EXPECT_EQ(parse_hex_bytes("0002ac02"), (Bytes{0, 2, 0xac, 2}));
    EXPECT_EQ(parse_hex_bytes("0x00, 0x02"), (Bytes{0, 2}));
    EXPECT_EQ(parse_hex_bytes(""), Bytes{});
    EXPECT_FALSE(parse_hex_bytes("0"));
    EXPECT_FALSE(parse_hex_bytes("zz"));
}

}  // namespace
}  // namespace tavrin
