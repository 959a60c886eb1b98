/*
 * Checks the readers and writers for the waveform protocol's request and reply records. Every
 * reader accepts either a JSON object or a JSON array. In an object, keys may come in any order,
 * unknown keys are skipped, null counts as absent for optional fields, and repeated keys are
 * refused. An array holds the fields by position and must have an exact length. 64-bit values
 * travel as decimal strings while 32-bit ids and counts are plain numbers, and ids declared
 * nonzero refuse 0. Failures carry fixed error texts that the cases compare exactly; successes are
 * compared by value or by debug text.
 */
#include "waveform/protocol/records.hpp"

#include <gtest/gtest.h>

#include "support/raw_json.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

namespace quarrow::waveform::protocol {
namespace {

// Builds a RawValue from the test's text; every input in this file is meant to be well-formed
// JSON.
json::RawValue parse(std::string_view text) { return quarrow::testing::raw_json(text); }

// --- FrontendSignalId --------------------------------------------------------------

struct IdCase {
    std::string name;
    std::string json;
    // When empty, the read must fail with the text in error; when set, it must succeed with this
    // value.
    std::optional<FrontendSignalId> expected;
    std::string error;  // when expected is none
};

class ReadFrontendSignalId : public ::testing::TestWithParam<IdCase> {};

// Both branches assert first, so a success where a failure was expected stops before any message
// is compared.
TEST_P(ReadFrontendSignalId, ReadsOrRefuses) {
    const auto& c = GetParam();
    auto r = read_frontend_signal_id(parse(c.json));
    if (c.expected) {
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, *c.expected);
    } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.error);
    }
}

// The array form always has two elements, even for a whole signal, with null standing for no
// index. The u32 maximum is accepted in both fields, and 0 is refused only for signalId. A short
// array and a long array give different messages: one names the struct, the other the sequence
// length.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFrontendSignalId,
    ::testing::Values(
        IdCase{"WholeSignal", R"({"signalId":7})", FrontendSignalId{7, std::nullopt}, ""},
        IdCase{"NullIndexIsWhole", R"({"signalId":7,"elementIndex":null})", FrontendSignalId{7, std::nullopt},
               ""},
        IdCase{"Element", R"({"elementIndex":2,"signalId":7})", FrontendSignalId{7, 2}, ""},
        IdCase{"ExtraKeySkipped", R"({"signalId":7,"other":{"deep":[1,2]},"elementIndex":0})",
               FrontendSignalId{7, 0}, ""},
        IdCase{"ArrayForm", "[7,2]", FrontendSignalId{7, 2}, ""},
        IdCase{"ArrayFormNullIndex", "[7,null]", FrontendSignalId{7, std::nullopt}, ""},
        IdCase{"LargestIds", R"({"signalId":4294967295,"elementIndex":4294967295})",
               FrontendSignalId{4294967295u, 4294967295u}, ""},
        IdCase{"ZeroSignal", R"({"signalId":0})", std::nullopt,
               "invalid value: integer `0`, expected a nonzero u32"},
        IdCase{"SignalAsString", R"({"signalId":"7"})", std::nullopt,
               "invalid type: string \"7\", expected a nonzero u32"},
        IdCase{"NegativeIndex", R"({"signalId":7,"elementIndex":-1})", std::nullopt,
               "invalid value: integer `-1`, expected u32"},
        IdCase{"IndexTooLarge", R"({"signalId":7,"elementIndex":4294967296})", std::nullopt,
               "invalid value: integer `4294967296`, expected u32"},
        IdCase{"RepeatedKey", R"({"signalId":7,"signalId":8})", std::nullopt, "duplicate field `signalId`"},
        IdCase{"MissingSignal", R"({"elementIndex":1})", std::nullopt, "missing field `signalId`"},
        IdCase{"ShortArray", "[7]", std::nullopt,
               "invalid length 1, expected struct FrontendSignalId with 2 elements"},
        IdCase{"LongArray", "[7,2,3]", std::nullopt, "invalid length 3, expected 2 elements in sequence"},
        IdCase{"NotARecord", "\"abc\"", std::nullopt,
               "invalid type: string \"abc\", expected struct FrontendSignalId"}),
    [](const auto& info) { return info.param.name; });

// to_string and debug give the same text, with the element index in brackets. The JSON form omits
// elementIndex for a whole signal.
TEST(FrontendSignalId, TextAndWrittenForms) {
    const FrontendSignalId whole{5, std::nullopt};
    const FrontendSignalId element{5, 3};
    EXPECT_EQ(to_string(whole), "FrontendSignalId(5)");
    EXPECT_EQ(to_string(element), "FrontendSignalId(5[3])");
    EXPECT_EQ(debug(element), "FrontendSignalId(5[3])");
    EXPECT_EQ(to_json(whole), R"({"signalId":5})");
    EXPECT_EQ(to_json(element), R"({"signalId":5,"elementIndex":3})");
}

// A whole signal is a different key from element 0 in both equality and hashing, so the set keeps
// all four ids. A whole signal also sorts before any element of the same signal.
TEST(FrontendSignalId, AbsentIndexDiffersFromEveryPresentOne) {
    const FrontendSignalId whole{5, std::nullopt};
    const FrontendSignalId zero{5, 0};
    EXPECT_NE(whole, zero);
    std::unordered_set<FrontendSignalId> set{whole, zero, FrontendSignalId{5, 1},
                                             FrontendSignalId{6, std::nullopt}};
    EXPECT_EQ(set.size(), 4u);
    EXPECT_TRUE(set.contains(FrontendSignalId{5, 0}));
    EXPECT_LT(whole, zero);
}

// --- LogicalTime and requests ---------------------------------------------------------

TEST(ReadLogicalTime, TakesStringEncodedNumbersOnly) {
    // A leading plus is accepted in the string-encoded fields.
    auto t = read_logical_time(parse(R"({"physical":"1500","delta":"+2"})"));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(*t, (tavrin::LogicalTime{1500, 2}));
    // The array form is physical, then delta; the u64 maximum fits exactly.
    t = read_logical_time(parse(R"(["18446744073709551615","0"])"));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->physical, std::numeric_limits<std::uint64_t>::max());

    // A plain JSON number is refused even when it would fit, because these fields must be strings.
    auto bad = read_logical_time(parse(R"({"physical":1500,"delta":"2"})"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "invalid type: integer `1500`, expected a string-encoded u64");
    // One past the u64 maximum gives the overflow error.
    bad = read_logical_time(parse(R"({"physical":"18446744073709551616","delta":"2"})"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "number too large to fit in target type");
    // A minus sign is not a valid digit for an unsigned field, so "-1" gives the digit error, not
    // an overflow.
    bad = read_logical_time(parse(R"({"physical":"-1","delta":"2"})"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "invalid digit found in string");
    bad = read_logical_time(parse(R"({"physical":"1"})"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "missing field `delta`");
}

TEST(ReadValueAtRequest, BinningFactorIsOptionalButNeverZero) {
    // An absent binning factor stays absent, and binning_factor_or_zero turns it into 0. A present
    // factor is never 0, so 0 can only mean none.
    auto r = read_value_at_request(
        parse(R"({"element":{"signalId":9,"elementIndex":1},"time":{"physical":"10","delta":"0"}})"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->element, (FrontendSignalId{9, 1}));
    EXPECT_EQ(r->binning_factor, std::nullopt);
    EXPECT_EQ(r->binning_factor_or_zero(), 0u);

    // Nested records may themselves use the array form, and an explicit null counts as absent.
    r = read_value_at_request(parse(R"({"element":[9,null],"time":["10","3"],"binningFactor":null})"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->binning_factor, std::nullopt);

    // In the array form the optional factor still needs its slot; the two-element array below is
    // refused.
    r = read_value_at_request(parse(R"([{"signalId":9},{"physical":"10","delta":"3"},"1000"])"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->binning_factor, 1000u);
    EXPECT_EQ(debug(*r),
              "ValueAtRequest { element: FrontendSignalId(9), time: (10 fs, 3 δ), binning_factor: "
              "Some(BinningFactor(1000)) }");

    // "00" parses to zero and is then refused by the nonzero type, so leading zeros on their own
    // are not an error.
    auto bad = read_value_at_request(
        parse(R"({"element":{"signalId":9},"time":{"physical":"10","delta":"0"},"binningFactor":"00"})"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "number would be zero for non-zero type");
    bad = read_value_at_request(parse(R"([{"signalId":9},{"physical":"10","delta":"3"}])"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "invalid length 2, expected struct ValueAtRequest with 3 elements");
}

TEST(ReadFindNextTransitionRequest, ObjectAndArrayForms) {
    // selectedSignals may mix the object and array forms of FrontendSignalId in one list.
    // currentTime is a single physical time string here, not a LogicalTime record.
    auto r = read_find_next_transition_request(
        parse(R"({"reverse":true,"currentTime":"40","selectedSignals":[{"signalId":1},[2,0]]})"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->current_time, 40u);
    EXPECT_TRUE(r->reverse);
    EXPECT_EQ(r->selected_signals,
              (std::vector<FrontendSignalId>{FrontendSignalId{1, std::nullopt}, FrontendSignalId{2, 0}}));
    EXPECT_EQ(debug(*r),
              "FindNextTransitionRequest { current_time: PhysicalTime(40 fs), selected_signals: "
              "[FrontendSignalId(1), FrontendSignalId(2[0])], reverse: true }");

    // The array order is currentTime, selectedSignals, reverse.
    auto a = read_find_next_transition_request(parse(R"(["40",[],false])"));
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_TRUE(a->selected_signals.empty());

    auto bad = read_find_next_transition_request(
        parse(R"({"currentTime":"40","selectedSignals":[{"signalId":0}],"reverse":false})"));
    ASSERT_FALSE(bad.ok());  // an element that fails fails the whole record
    EXPECT_EQ(bad.error().message(), "invalid value: integer `0`, expected a nonzero u32");
    bad =
        read_find_next_transition_request(parse(R"({"currentTime":"40","selectedSignals":[],"reverse":1})"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "invalid type: integer `1`, expected a boolean");
    // A bare number is not a record, and the message names the expected struct.
    bad = read_find_next_transition_request(parse("7"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "invalid type: integer `7`, expected struct FindNextTransitionRequest");
}

TEST(ReadNextTimestampOffValueRequest, FieldsInDeclarationOrder) {
    // The object and array forms of the same request must read to equal values. The array holds
    // the fields in the order the debug text lists them.
    const auto object = read_next_timestamp_off_value_request(
        parse(R"({"currentPhysicalTime":"5","query":"1","reverse":false,"frontendEntryIdentifiers":[10,11],)"
              R"("signalSubscriptionRequests":[{"signalId":3},{"signalId":4,"elementIndex":1}]})"));
    ASSERT_TRUE(object.ok()) << object.error().message();
    const auto array = read_next_timestamp_off_value_request(
        parse(R"(["5","1",false,[10,11],[{"signalId":3},{"signalId":4,"elementIndex":1}]])"));
    ASSERT_TRUE(array.ok()) << array.error().message();
    EXPECT_EQ(*object, *array);
    EXPECT_EQ(object->frontend_entry_identifiers, (std::vector<std::uint32_t>{10, 11}));
    EXPECT_EQ(debug(*object),
              "NextTimestampOffValueRequest { current_physical_time: PhysicalTime(5 fs), query: \"1\", "
              "reverse: false, frontend_entry_identifiers: [10, 11], signal_subscription_requests: "
              "[FrontendSignalId(3), FrontendSignalId(4[1])] }");

    // Dropping the last array element gives the length error, which states the five elements
    // required.
    auto bad = read_next_timestamp_off_value_request(parse(R"(["5","1",false,[10,11]])"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(),
              "invalid length 4, expected struct NextTimestampOffValueRequest with 5 elements");
    // query must be a string even though it holds a number here.
    bad = read_next_timestamp_off_value_request(
        parse(R"({"currentPhysicalTime":"5","query":1,"reverse":false,"frontendEntryIdentifiers":[],)"
              R"("signalSubscriptionRequests":[]})"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "invalid type: integer `1`, expected a string");
    bad = read_next_timestamp_off_value_request(
        parse(R"({"currentPhysicalTime":"5","query":"1","reverse":false,"frontendEntryIdentifiers":[-1],)"
              R"("signalSubscriptionRequests":[]})"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "invalid value: integer `-1`, expected u32");
}

// --- written records ------------------------------------------------------------------

TEST(WrittenRecords, MinMax) {
    // Integers of either kind are written as quoted strings, finite doubles as JSON numbers, and
    // NaN as null.
    EXPECT_EQ(to_json(MinMax{NumericValueJavascript::integer(-3), NumericValueJavascript::integer(12)}),
              R"({"min":"-3","max":"12"})");
    EXPECT_EQ(
        to_json(MinMax{NumericValueJavascript::number(0.5), NumericValueJavascript::number(std::nan(""))}),
        R"({"min":0.5,"max":null})");
    EXPECT_EQ(to_json(MinMax{NumericValueJavascript::integer(0),
                             NumericValueJavascript::unsigned_integer(18446744073709551615u)}),
              R"({"min":"0","max":"18446744073709551615"})");
    // Keys may come in either order, and min and max may hold different variants.
    auto m = read_min_max(parse(R"({"max":255.5,"min":"0"})"));
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(*m, (MinMax{NumericValueJavascript::integer(0), NumericValueJavascript::number(255.5)}));
    EXPECT_EQ(debug(*m), "MinMax { min: Integer(0), max: Number(255.5) }");
}

TEST(WrittenRecords, SignalInformation) {
    // value_limits is left empty here, so it is written as null rather than omitted. Both
    // timestamps are strings, while numberTrackedValues is a plain number.
    SignalInformation s;
    s.element = FrontendSignalId{5, 3};
    s.first_timestamp = 1;
    s.latest_timestamp = 18446744073709551615u;
    s.number_tracked_values = 42;
    EXPECT_EQ(to_json(s),
              R"({"element":{"signalId":5,"elementIndex":3},"valueLimits":null,"firstTimestamp":"1",)"
              R"("latestTimestamp":"18446744073709551615","numberTrackedValues":42})");
    s.element = FrontendSignalId{5, std::nullopt};
    // Whole doubles keep a .0, as in -1.0 and 2.0.
    s.value_limits = MinMax{NumericValueJavascript::number(-1.0), NumericValueJavascript::number(2.0)};
    EXPECT_EQ(to_json(s),
              R"({"element":{"signalId":5},"valueLimits":{"min":-1.0,"max":2.0},"firstTimestamp":"1",)"
              R"("latestTimestamp":"18446744073709551615","numberTrackedValues":42})");
}

TEST(WrittenRecords, SelectedValue) {
    // An absent value is written as null, and present strings are escaped like any JSON string.
    EXPECT_EQ(to_json(SelectedValue{FrontendSignalId{5, std::nullopt}, std::nullopt}),
              R"({"element":{"signalId":5},"value":null})");
    EXPECT_EQ(to_json(SelectedValue{FrontendSignalId{5, 0}, std::string("a\"b\\c\n")}),
              R"({"element":{"signalId":5,"elementIndex":0},"value":"a\"b\\c\n"})");
}

}  // namespace
}  // namespace quarrow::waveform::protocol

namespace quarrow::waveform::protocol {
namespace {

// --- Record readers: one table over every record -----------------------------------

enum class Reader { Section, YRange, Representation, Range, Time, Transition, ValueAt };

// Runs the chosen reader on the text and turns the outcome into one comparable string: the debug
// text on success, or "error: " and the message on failure. Input that is not valid JSON gets its
// own prefix, so a typo in a table is not mistaken for a refused record.
std::string read_as(Reader reader, std::string_view text) {
    auto value = json::RawValue::parse(text);
    if (!value.ok()) return "bad test input: " + value.error().message();
    // A generic lambda, instantiated once for each reader's result type.
    auto shown = [](auto r) -> std::string {
        if (!r.ok()) return "error: " + r.error().message();
        // LogicalTime results are shown through logical_time_text, chosen at compile time; every
        // other record uses debug.
        if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, tavrin::LogicalTime>) {
            return tavrin::logical_time_text(*r);
        } else {
            return debug(*r);
        }
    };
    switch (reader) {
        case Reader::Section:
            return shown(read_visible_waveform_section(*value));
        case Reader::YRange:
            return shown(read_set_signal_y_range_request(*value));
        case Reader::Representation:
            return shown(read_change_array_representation_request(*value));
        case Reader::Range:
            return shown(read_value_range(*value));
        case Reader::Time:
            return shown(read_logical_time(*value));
        case Reader::Transition:
            return shown(read_find_next_transition_request(*value));
        case Reader::ValueAt:
            return shown(read_value_at_request(*value));
    }
    // Reached only for a value outside the enumerators, since each case returns.
    return "unknown reader";
}

// One table row: the reader to run, its raw JSON input, and the string read_as must return.
struct RecordCase {
    Reader reader;
    std::string text;
    std::string expected;  // debug text, or "error: " and the error text
};

class RecordTable : public ::testing::TestWithParam<RecordCase> {};

// The input is streamed into the failure message because these instantiations name their cases by
// index only.
TEST_P(RecordTable, ReadsOrRefuses) {
    EXPECT_EQ(read_as(GetParam().reader, GetParam().text), GetParam().expected)
        << "input: " << GetParam().text;
}

// Builds the expected debug text of a VisibleWaveformSection from its four parts; the doubled
// braces print literal braces through fmt.
std::string section_debug(std::string_view start, std::string_view delta, std::string_view bf,
                          std::string_view w) {
    return fmt::format(
        "VisibleWaveformSection {{ start_physical: PhysicalTime({} fs), start_delta: {}, binning_factor: "
        "BinningFactor({}), canvas_width: {} }}",
        start, delta, bf, w);
}

// Fixes binningFactor at 10 and canvasWidth at 300, so each case varies only startPhysical, whose
// JSON text is pasted in as given.
std::string section_with_start(std::string_view start) {
    return fmt::format(R"({{"startPhysical":{},"binningFactor":"10","canvasWidth":300}})", start);
}

// startPhysical accepts a leading plus, leading zeros and values up to the u64 maximum; anything
// larger, however long, gives the overflow error. Whitespace on either side, a minus, an exponent,
// a hex prefix and a doubled plus all give the digit error, an empty string gets its own error,
// and an unquoted number or null gets a type error. canvasWidth is a u32 number that may be 0,
// while binningFactor refuses zero, also when written "+00". The array form needs all four slots
// even when startDelta is null; too many gives the sequence-length message.
const RecordCase kSections[] = {
    {Reader::Section, section_with_start(R"("+42")"), section_debug("42", "None", "10", "300")},
    {Reader::Section, section_with_start(R"("0042")"), section_debug("42", "None", "10", "300")},
    {Reader::Section, section_with_start(R"("18446744073709551615")"),
     section_debug("18446744073709551615", "None", "10", "300")},
    {Reader::Section, section_with_start(R"("18446744073709551616")"),
     "error: number too large to fit in target type"},
    {Reader::Section, section_with_start(R"("99999999999999999999999")"),
     "error: number too large to fit in target type"},
    {Reader::Section, section_with_start(R"("-42")"), "error: invalid digit found in string"},
    {Reader::Section, section_with_start(R"(" 42")"), "error: invalid digit found in string"},
    {Reader::Section, section_with_start(R"("42 ")"), "error: invalid digit found in string"},
    {Reader::Section, section_with_start(R"("4e1")"), "error: invalid digit found in string"},
    {Reader::Section, section_with_start(R"("0x2a")"), "error: invalid digit found in string"},
    {Reader::Section, section_with_start(R"("++4")"), "error: invalid digit found in string"},
    {Reader::Section, section_with_start(R"("")"), "error: cannot parse integer from empty string"},
    {Reader::Section, section_with_start("42"),
     "error: invalid type: integer `42`, expected a string-encoded u64"},
    {Reader::Section, section_with_start("null"), "error: invalid type: null, expected a string-encoded u64"},
    {Reader::Section, R"({"startPhysical":"1","startDelta":null,"binningFactor":"1","canvasWidth":0})",
     section_debug("1", "None", "1", "0")},
    {Reader::Section, R"({"canvasWidth":7,"binningFactor":"5","startDelta":"+3","startPhysical":"1","x":{}})",
     section_debug("1", "Some(Delta(3))", "5", "7")},
    {Reader::Section, R"({"startPhysical":"1","binningFactor":"0","canvasWidth":1})",
     "error: number would be zero for non-zero type"},
    {Reader::Section, R"({"startPhysical":"1","binningFactor":"+00","canvasWidth":1})",
     "error: number would be zero for non-zero type"},
    {Reader::Section, R"({"startPhysical":"1","binningFactor":"1"})", "error: missing field `canvasWidth`"},
    {Reader::Section, R"({"startPhysical":"1","binningFactor":"1","canvasWidth":4294967296})",
     "error: invalid value: integer `4294967296`, expected u32"},
    {Reader::Section, R"({"startPhysical":"1","binningFactor":"1","canvasWidth":1.5})",
     "error: invalid type: floating point `1.5`, expected u32"},
    {Reader::Section, R"({"startPhysical":"1","startPhysical":"2","binningFactor":"1","canvasWidth":1})",
     "error: duplicate field `startPhysical`"},
    {Reader::Section, R"(["1","2","3",4])", section_debug("1", "Some(Delta(2))", "3", "4")},
    {Reader::Section, R"(["1",null,"3"])",
     "error: invalid length 3, expected struct VisibleWaveformSection with 4 elements"},
    {Reader::Section, R"(["1",null,"3",4,5])", "error: invalid length 5, expected 4 elements in sequence"},
    {Reader::Section, "true", "error: invalid type: boolean `true`, expected struct VisibleWaveformSection"},
};
INSTANTIATE_TEST_SUITE_P(VisibleWaveformSection, RecordTable, ::testing::ValuesIn(kSections));

// A ValueRange is read only from an object; the array form is a type error naming a sequence. Each
// bound is a NumericValueJavascript, so a quoted fraction or null is refused with that type's
// message. In SetSignalYRangeRequest a range that is missing, null, or a null array slot gives
// None, and an unquoted 1 reads as Number(1.0) while a quoted "2" reads as Integer(2).
const RecordCase kRanges[] = {
    // Reading compares nothing: an inverted range and mixed variants stay as given.
    {Reader::Range, R"({"min":"0","max":255.5,"third":[1]})",
     "ValueRange { min_max: MinMax { min: Integer(0), max: Number(255.5) } }"},
    {Reader::Range, R"({"max":"-5","min":"9223372036854775808"})",
     "ValueRange { min_max: MinMax { min: UnsignedInteger(9223372036854775808), max: Integer(-5) } }"},
    {Reader::Range, R"({"min":1e300,"max":-0.0})",
     "ValueRange { min_max: MinMax { min: Number(1e300), max: Number(-0.0) } }"},
    {Reader::Range, R"({"min":"0"})", "error: missing field `max`"},
    {Reader::Range, R"({"max":"0"})", "error: missing field `min`"},
    {Reader::Range, R"({"min":"0","max":1,"min":2})", "error: duplicate field `min`"},
    {Reader::Range, R"({"min":"1.5","max":1})",
     "error: data did not match any variant of untagged enum NumericValueJavascript"},
    {Reader::Range, R"({"min":null,"max":1})",
     "error: data did not match any variant of untagged enum NumericValueJavascript"},
    {Reader::Range, R"(["0",1])", "error: invalid type: sequence, expected struct ValueRange"},
    {Reader::Range, "null", "error: invalid type: null, expected struct ValueRange"},
    {Reader::YRange, R"({"element":{"signalId":4},"range":{"min":1,"max":"2"}})",
     "SetSignalYRangeRequest { element: FrontendSignalId(4), range: Some(ValueRange { min_max: MinMax { min: "
     "Number(1.0), max: Integer(2) } }) }"},
    {Reader::YRange, R"({"element":[4,1]})",
     "SetSignalYRangeRequest { element: FrontendSignalId(4[1]), range: None }"},
    {Reader::YRange, R"([[4,1],null])",
     "SetSignalYRangeRequest { element: FrontendSignalId(4[1]), range: None }"},
    {Reader::YRange, R"([[4,1]])",
     "error: invalid length 1, expected struct SetSignalYRangeRequest with 2 elements"},
    {Reader::YRange, R"({"range":null})", "error: missing field `element`"},
    {Reader::YRange, R"({"element":{"signalId":4},"range":[1,2]})",
     "error: invalid type: sequence, expected struct ValueRange"},
    {Reader::YRange, "5", "error: invalid type: integer `5`, expected struct SetSignalYRangeRequest"},
};
INSTANTIATE_TEST_SUITE_P(ValueRanges, RecordTable, ::testing::ValuesIn(kRanges));

// Representation ids are nonzero u32 numbers, while the representation itself may be any u32. A
// LogicalTime array must hold exactly two elements, and a selectedSignals object is refused as a
// map. binningFactor must be a string, and a repeated key is refused even when both values agree.
const RecordCase kOthers[] = {
    {Reader::Representation, R"({"id":5,"representation":2})",
     "ChangeArrayRepresentationRequest { id: SignalInstanceId(5), representation: 2 }"},
    // Numbers outside 0..2 are kept: they are mapped when the request is handled.
    {Reader::Representation, R"([4294967295,4294967295])",
     "ChangeArrayRepresentationRequest { id: SignalInstanceId(4294967295), representation: 4294967295 }"},
    {Reader::Representation, R"({"id":0,"representation":2})",
     "error: invalid value: integer `0`, expected a nonzero u32"},
    {Reader::Representation, R"({"id":"5","representation":2})",
     "error: invalid type: string \"5\", expected a nonzero u32"},
    {Reader::Representation, R"({"id":5,"representation":4294967296})",
     "error: invalid value: integer `4294967296`, expected u32"},
    {Reader::Representation, R"({"id":5,"representation":true})",
     "error: invalid type: boolean `true`, expected u32"},
    {Reader::Representation, R"({"id":5})", "error: missing field `representation`"},
    {Reader::Representation, R"([5])",
     "error: invalid length 1, expected struct ChangeArrayRepresentationRequest with 2 elements"},
    {Reader::Representation, R"("x")",
     "error: invalid type: string \"x\", expected struct ChangeArrayRepresentationRequest"},
    {Reader::Time, R"({"delta":"2","physical":"1000000","x":1})", "(1000000 fs, 2 δ)"},
    {Reader::Time, R"(["1"])", "error: invalid length 1, expected struct LogicalTime with 2 elements"},
    {Reader::Time, R"(["1","2","3"])", "error: invalid length 3, expected 2 elements in sequence"},
    {Reader::Time, R"({"physical":"1","delta":2})",
     "error: invalid type: integer `2`, expected a string-encoded u64"},
    {Reader::Time, "1", "error: invalid type: integer `1`, expected struct LogicalTime"},
    {Reader::Transition, R"(["1",[]])",
     "error: invalid length 2, expected struct FindNextTransitionRequest with 3 elements"},
    {Reader::Transition, R"({"currentTime":"1","selectedSignals":{},"reverse":true})",
     "error: invalid type: map, expected a sequence"},
    {Reader::ValueAt, R"({"element":{"signalId":1},"time":["1","0"],"binningFactor":7})",
     "error: invalid type: integer `7`, expected a string-encoded u64"},
    {Reader::ValueAt,
     R"({"element":{"signalId":1},"time":["1","0"],"binningFactor":"7","binningFactor":"7"})",
     "error: duplicate field `binningFactor`"},
};
INSTANTIATE_TEST_SUITE_P(OtherRecords, RecordTable, ::testing::ValuesIn(kOthers));

// Both parts are written as decimal strings, so the u64 maximum keeps all 20 of its digits.
TEST(WrittenRecords, LogicalTimeKeepsEveryDigit) {
    EXPECT_EQ(to_json(tavrin::LogicalTime{1000000, 2}), R"({"physical":"1000000","delta":"2"})");
    EXPECT_EQ(to_json(tavrin::LogicalTime::max()),
              R"({"physical":"18446744073709551615","delta":"18446744073709551615"})");
    // What is written reads back.
    EXPECT_EQ(*read_logical_time(parse(to_json(tavrin::LogicalTime::max()))), tavrin::LogicalTime::max());
}

}  // namespace
}  // namespace quarrow::waveform::protocol
