// Reading waveform requests: every kind in both forms, the envelope errors
// with their position, the field errors without one, and the debug texts.
#include "waveform/protocol/to_quarrow.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace quarrow::waveform::protocol;
using Msg = WaveformMessageToQuarrow;

// Accepted texts are compared through the request's debug text, which shows
// every field; refused ones through the exact error text.
struct Case {
    std::string text;
    std::string expected;  // debug text, or "error: " and the error text
};

// Folds success and failure into one string so a single EXPECT_EQ checks both; the "error: "
// prefix keeps an error text from ever matching a debug text, since debug texts start with a
// variant name.
std::string outcome(std::string_view text) {
    // deserialize reads the whole text, so both parse phases and the trailing-character test have
    // run by the time ok() is asked.
    auto r = Msg::deserialize(text);
    // r.error() is touched only on the failure branch and r->debug() only on the success branch,
    // so each side reads just what that outcome holds.
    return r.ok() ? r->debug() : "error: " + r.error().message();
}

// Value-parameterized fixture: each INSTANTIATE below feeds one table, and every row becomes its
// own test instance, so one failing row does not stop the rest of its table from running.
class WaveformRequestTable : public ::testing::TestWithParam<Case> {};

TEST_P(WaveformRequestTable, ReadsOrRefuses) {
    // Generated parameter names are only indices, so the input text is streamed into the failure
    // message to show which row broke.
    EXPECT_EQ(outcome(GetParam().text), GetParam().expected) << "input: " << GetParam().text;
}

// Every tag in the order the unknown-variant error lists them; the same order gives the indices
// read_kind returns, e.g. init is 0 and setSignalYRange, the seventeenth, is 16.
const std::string kAllTags =
    "`init`, `visibleWaveformSection`, `visibleSignals`, `subscribeToSignals`, `unsubscribeFromSignals`, "
    "`setMarkerTime`, `setWaveformClientFocused`, `changeArrayRepresentation`, `getStatusBarValue`, "
    "`getNextTimestampOfValue`, `expandedPhysicalTime`, `collapsedPhysicalTime`, `glitchBinningFactor`, "
    "`getGreatestDeltaAtPhysicalTime`, `findTransition`, `getSubscribedSignalValues`, `setSignalYRange`";

// "+0042" shows that a leading plus and leading zeros are accepted in a string-encoded time and
// dropped, giving 42 fs in the debug text; startDelta is absent, so it reads as None.
const std::string kSection = R"({"startPhysical":"+0042","binningFactor":"1000","canvasWidth":800})";
// Split across lines only for length; it must match the nested debug text exactly, including the
// None for the missing startDelta.
const std::string kSectionDebug =
    "VisibleWaveformSection { start_physical: PhysicalTime(42 fs), start_delta: None, binning_factor: "
    "BinningFactor(1000), canvas_width: 800 }";

// Accepted object-form requests, at least one per kind. Rows probe the limits: the largest u64
// simulation id and time, the largest u32 canvas width and representation, a marker name with
// escapes, and a name that is absent or null (both None). Signals come as objects or as [id,
// index] pairs with a null index. A time comes as an object or a two-element array. A y range
// keeps a string "0" as Integer and 255.5 as Number, and ignores its extra "x" key.
const Case kKinds[] = {
    {R"({"kind":"init","simulationId":42})", "Init { simulation_id: SimulationId(42) }"},
    {R"({"kind":"init","simulationId":18446744073709551615})",
     "Init { simulation_id: SimulationId(18446744073709551615) }"},
    {R"({"kind":"visibleWaveformSection","section":)" + kSection + "}",
     "VisibleWaveformSection { section: " + kSectionDebug + " }"},
    {R"({"kind":"visibleWaveformSection","section":{"startPhysical":"0","startDelta":"3","binningFactor":"1",)"
     R"("canvasWidth":4294967295}})",
     "VisibleWaveformSection { section: VisibleWaveformSection { start_physical: PhysicalTime(0 fs), "
     "start_delta: "
     "Some(Delta(3)), binning_factor: BinningFactor(1), canvas_width: 4294967295 } }"},
    {R"({"kind":"visibleSignals","visibleSignals":[{"signalId":1},{"signalId":2,"elementIndex":0}]})",
     "VisibleSignals { visible_signals: [FrontendSignalId(1), FrontendSignalId(2[0])] }"},
    {R"({"kind":"subscribeToSignals","signals":[]})", "SubscribeToSignals { signals: [] }"},
    {R"({"kind":"unsubscribeFromSignals","signals":[[3,1],[4,null]]})",
     "UnsubscribeFromSignals { signals: [FrontendSignalId(3[1]), FrontendSignalId(4)] }"},
    {R"({"kind":"setMarkerTime","time":{"physical":"10","delta":"2"},"name":"M\"1\\\n"})",
     R"(SetMarkerTime { time: (10 fs, 2 δ), name: Some("M\"1\\\n") })"},
    {R"({"kind":"setMarkerTime","time":{"physical":"10","delta":"2"}})",
     "SetMarkerTime { time: (10 fs, 2 δ), name: None }"},
    {R"({"kind":"setMarkerTime","time":{"physical":"10","delta":"2"},"name":null})",
     "SetMarkerTime { time: (10 fs, 2 δ), name: None }"},
    {R"({"kind":"setWaveformClientFocused"})", "SetWaveformClientFocused"},
    {R"({"kind":"setWaveformClientFocused","time":"x","a":[{}]})", "SetWaveformClientFocused"},
    {R"({"kind":"changeArrayRepresentation","data":{"id":5,"representation":4294967295}})",
     "ChangeArrayRepresentation { data: ChangeArrayRepresentationRequest { id: SignalInstanceId(5), "
     "representation: 4294967295 } }"},
    {R"({"kind":"getStatusBarValue","request":{"element":{"signalId":9},"time":{"physical":"10","delta":"0"}}})",
     "GetStatusBarValue { request: ValueAtRequest { element: FrontendSignalId(9), time: (10 fs, 0 δ), "
     "binning_factor: None } }"},
    {R"({"kind":"getNextTimestampOfValue","value":{"currentPhysicalTime":"5","query":"1","reverse":true,)"
     R"("frontendEntryIdentifiers":[0,7],"signalSubscriptionRequests":[{"signalId":3}]}})",
     "GetNextTimestampOfValue { value: NextTimestampOffValueRequest { current_physical_time: PhysicalTime(5 "
     "fs), "
     "query: \"1\", reverse: true, frontend_entry_identifiers: [0, 7], signal_subscription_requests: "
     "[FrontendSignalId(3)] } }"},
    {R"({"kind":"expandedPhysicalTime","time":"1000"})",
     "ExpandedPhysicalTime { time: PhysicalTime(1000 fs) }"},
    {R"({"kind":"collapsedPhysicalTime","time":"18446744073709551615"})",
     "CollapsedPhysicalTime { time: PhysicalTime(18446744073709551615 fs) }"},
    {R"({"kind":"glitchBinningFactor","glitchBinningFactor":"1"})",
     "GlitchBinningFactor { glitch_binning_factor: GlitchBinningFactor(1) }"},
    {R"({"kind":"getGreatestDeltaAtPhysicalTime","time":"+0007"})",
     "GetGreatestDeltaAtPhysicalTime { time: PhysicalTime(7 fs) }"},
    {R"({"kind":"findTransition","data":{"currentTime":"40","selectedSignals":[[2,0]],"reverse":false}})",
     "FindTransition { data: FindNextTransitionRequest { current_time: PhysicalTime(40 fs), "
     "selected_signals: "
     "[FrontendSignalId(2[0])], reverse: false } }"},
    {R"({"kind":"getSubscribedSignalValues","time":["5","1"]})",
     "GetSubscribedSignalValues { time: (5 fs, 1 δ) }"},
    {R"({"kind":"setSignalYRange","yRange":{"element":{"signalId":4},"range":{"min":"0","max":255.5,"x":[]}}})",
     "SetSignalYRange { y_range: SetSignalYRangeRequest { element: FrontendSignalId(4), range: "
     "Some(ValueRange { "
     "min_max: MinMax { min: Integer(0), max: Number(255.5) } }) } }"},
    {R"({"kind":"setSignalYRange","yRange":{"element":{"signalId":4},"range":null}})",
     "SetSignalYRange { y_range: SetSignalYRangeRequest { element: FrontendSignalId(4), range: None } }"},
    {R"({"kind":"setSignalYRange","yRange":{"element":{"signalId":4}}})",
     "SetSignalYRange { y_range: SetSignalYRangeRequest { element: FrontendSignalId(4), range: None } }"},
};
// Runs every row of kKinds through ReadsOrRefuses as a separate instance under the EveryKind
// prefix.
INSTANTIATE_TEST_SUITE_P(EveryKind, WaveformRequestTable, ::testing::ValuesIn(kKinds));

// Phase one: syntax, top-level type and "kind"; errors end with the position.
const Case kEnvelope[] = {
    // "kind" may stand anywhere; keys of other kinds and unknown keys are ignored.
    {R"({"simulationId":42,"kind":"init"})", "Init { simulation_id: SimulationId(42) }"},
    {R"({"time":"5","simulationId":42,"a":{"b":[null]},"kind":"init"})",
     "Init { simulation_id: SimulationId(42) }"},
    {R"({"kind":"init","simulationId":1,"x":1,"x":2})", "Init { simulation_id: SimulationId(1) }"},
    {R"({"kind":"\u0069nit","simulationId":1})", "Init { simulation_id: SimulationId(1) }"},
    // The tag's key is compared after unescaping, byte for byte: "Kind" is just another key.
    {R"({"\u006bind":"init","simulationId":1})", "Init { simulation_id: SimulationId(1) }"},
    {R"({"Kind":"init","simulationId":1})", "error: missing field `kind` at line 1 column 32"},
    {R"(["init",{"kind":"init"}])", "error: invalid type: map, expected u64"},
    {" \t\r\n{\"kind\":\"init\",\"simulationId\":1} \n", "Init { simulation_id: SimulationId(1) }"},
    {"", "error: EOF while parsing a value at line 1 column 0"},
    {" \n  ", "error: EOF while parsing a value at line 2 column 2"},
    {"{}", "error: missing field `kind` at line 1 column 2"},
    {"[]", "error: missing field `kind` at line 1 column 2"},
    {R"({"simulationId":1})", "error: missing field `kind` at line 1 column 18"},
    {R"({"kind":"init","kind":"init","simulationId":1})",
     "error: duplicate field `kind` at line 1 column 21"},
    {R"({"kind":7})", "error: invalid type: integer `7`, expected variant identifier at line 1 column 9"},
    {R"({"kind":["init"]})", "error: invalid type: sequence, expected variant identifier at line 1 column 8"},
    {R"({"kind":"Init","simulationId":1})",
     "error: unknown variant `Init`, expected one of " + kAllTags + " at line 1 column 14"},
    {R"({"kind":"","simulationId":1})",
     "error: unknown variant ``, expected one of " + kAllTags + " at line 1 column 10"},
    {R"("init")",
     "error: invalid type: string \"init\", expected internally tagged enum WaveformMessageToQuarrow at line "
     "1 "
     "column 6"},
    {"null",
     "error: invalid type: null, expected internally tagged enum WaveformMessageToQuarrow at line 1 column "
     "4"},
    {"-1.5",
     "error: invalid type: floating point `-1.5`, expected internally tagged enum WaveformMessageToQuarrow "
     "at line 1 column 4"},
    {"true",
     "error: invalid type: boolean `true`, expected internally tagged enum WaveformMessageToQuarrow at line "
     "1 column 4"},
    {"x", "error: expected value at line 1 column 1"},
    {R"({"kind":"init","simulationId":1)", "error: EOF while parsing an object at line 1 column 31"},
    {R"({"kind":"init","simulationId":1,})", "error: trailing comma at line 1 column 33"},
    {R"({"kind":"init",7:1})", "error: key must be a string at line 1 column 16"},
    {R"({"kind":"init","simulationId":01})", "error: invalid number at line 1 column 32"},
    {R"({"kind":"init","x":"abc)", "error: EOF while parsing a string at line 1 column 23"},
    // Text after the request.
    {R"({"kind":"init","simulationId":1} x)", "error: trailing characters at line 1 column 34"},
    {"{\"kind\":\"init\",\"simulationId\":1}\n}", "error: trailing characters at line 2 column 1"},
    {R"(["init",1]])", "error: trailing characters at line 1 column 11"},
    // Phase two comes before the test for trailing characters.
    {R"({"kind":"init"} x)", "error: missing field `simulationId`"},
    {R"({"kind":"init","simulationId":"1"}})", "error: invalid type: string \"1\", expected u64"},
};
INSTANTIATE_TEST_SUITE_P(Envelope, WaveformRequestTable, ::testing::ValuesIn(kEnvelope));

// Phase two: the kinds' fields; no position.
const Case kFields[] = {
    // "simulationId": a JSON integer literal 0..2^64-1.
    {R"({"kind":"init","simulationId":"42"})", "error: invalid type: string \"42\", expected u64"},
    {R"({"kind":"init","simulationId":42.0})", "error: invalid type: floating point `42.0`, expected u64"},
    {R"({"kind":"init","simulationId":4.2e1})", "error: invalid type: floating point `42.0`, expected u64"},
    {R"({"kind":"init","simulationId":-1})", "error: invalid value: integer `-1`, expected u64"},
    {R"({"kind":"init","simulationId":18446744073709551616})",
     "error: invalid type: floating point `1.8446744073709552e19`, expected u64"},
    {R"({"kind":"init","simulationId":null})", "error: invalid type: null, expected u64"},
    {R"({"kind":"init","simulationId":false})", "error: invalid type: boolean `false`, expected u64"},
    {R"({"kind":"init","simulationId":[42]})", "error: invalid type: sequence, expected u64"},
    {R"({"kind":"init","simulationId":{}})", "error: invalid type: map, expected u64"},
    {R"({"kind":"init"})", "error: missing field `simulationId`"},
    {R"({"kind":"init","simulationId":1,"simulationId":1})", "error: duplicate field `simulationId`"},
    // The first error in document order wins; the missing-field test comes last.
    {R"({"kind":"init","simulationId":"x","simulationId":1})",
     "error: invalid type: string \"x\", expected u64"},
    // Times, deltas and binning factors: decimal strings only.
    {R"({"kind":"expandedPhysicalTime","time":1000})",
     "error: invalid type: integer `1000`, expected a string-encoded u64"},
    {R"({"kind":"collapsedPhysicalTime","time":null})",
     "error: invalid type: null, expected a string-encoded u64"},
    {R"({"kind":"getGreatestDeltaAtPhysicalTime","time":"18446744073709551616"})",
     "error: number too large to fit in target type"},
    {R"({"kind":"expandedPhysicalTime","time":""})", "error: cannot parse integer from empty string"},
    {R"({"kind":"expandedPhysicalTime","time":"+"})", "error: invalid digit found in string"},
    {R"({"kind":"expandedPhysicalTime","time":"-"})", "error: invalid digit found in string"},
    {R"({"kind":"expandedPhysicalTime","time":"-5"})", "error: invalid digit found in string"},
    {R"({"kind":"expandedPhysicalTime","time":" 5"})", "error: invalid digit found in string"},
    {R"({"kind":"expandedPhysicalTime","time":"1e3"})", "error: invalid digit found in string"},
    {R"({"kind":"expandedPhysicalTime"})", "error: missing field `time`"},
    {R"({"kind":"glitchBinningFactor","glitchBinningFactor":"0"})",
     "error: number would be zero for non-zero type"},
    {R"({"kind":"glitchBinningFactor","glitchBinningFactor":"+000"})",
     "error: number would be zero for non-zero type"},
    {R"({"kind":"glitchBinningFactor","glitchBinningFactor":4})",
     "error: invalid type: integer `4`, expected a string-encoded u64"},
    // The marker's name.
    {R"({"kind":"setMarkerTime","time":["1","0"],"name":5})",
     "error: invalid type: integer `5`, expected a string"},
    {R"({"kind":"setMarkerTime","name":"m"})", "error: missing field `time`"},
    {R"({"kind":"setMarkerTime","time":["1","0"],"name":null,"name":"m"})", "error: duplicate field `name`"},
    {R"({"kind":"setMarkerTime","time":["1","0"],"name":"a\u0000\u001b\t"})",
     R"(SetMarkerTime { time: (1 fs, 0 δ), name: Some("a\0\u{1b}\t") })"},
    {R"({"kind":"setMarkerTime","time":{"physical":1,"delta":"0"}})",
     "error: invalid type: integer `1`, expected a string-encoded u64"},
    // Signal lists.
    {R"({"kind":"subscribeToSignals","signals":{}})", "error: invalid type: map, expected a sequence"},
    {R"({"kind":"subscribeToSignals","signals":null})", "error: invalid type: null, expected a sequence"},
    {R"({"kind":"visibleSignals","visibleSignals":[{"signalId":1},{"signalId":0}]})",
     "error: invalid value: integer `0`, expected a nonzero u32"},
    {R"({"kind":"visibleSignals","signals":[]})", "error: missing field `visibleSignals`"},
    {R"({"kind":"getSubscribedSignalValues","time":["1","0"],"time":["1","0"]})",
     "error: duplicate field `time`"},
    // Records carried whole.
    {R"({"kind":"visibleWaveformSection","section":{"startPhysical":"0","binningFactor":"0","canvasWidth":1}})",
     "error: number would be zero for non-zero type"},
    {R"({"kind":"visibleWaveformSection","section":{"startPhysical":"0","binningFactor":"1"}})",
     "error: missing field `canvasWidth`"},
    {R"({"kind":"visibleWaveformSection","section":"x"})",
     "error: invalid type: string \"x\", expected struct VisibleWaveformSection"},
    {R"({"kind":"getStatusBarValue","request":{"element":[9,null],"time":["1","0"],"binningFactor":"0"}})",
     "error: number would be zero for non-zero type"},
    {R"({"kind":"changeArrayRepresentation","data":{"id":0,"representation":1}})",
     "error: invalid value: integer `0`, expected a nonzero u32"},
    {R"({"kind":"changeArrayRepresentation","data":{"id":1,"representation":-1}})",
     "error: invalid value: integer `-1`, expected u32"},
    {R"({"kind":"setSignalYRange","yRange":{"element":{"signalId":4},"range":["0","1"]}})",
     "error: invalid type: sequence, expected struct ValueRange"},
    {R"({"kind":"setSignalYRange","yRange":{"element":{"signalId":4},"range":{"min":"0"}}})",
     "error: missing field `max`"},
    {R"({"kind":"findTransition","data":{"currentTime":"1","selectedSignals":[],"reverse":"yes"}})",
     "error: invalid type: string \"yes\", expected a boolean"},
};
// Field errors carry no position. Where one request has several faults, the first one in document
// order is reported, and a missing field is checked only after every present member has been read.
INSTANTIATE_TEST_SUITE_P(Fields, WaveformRequestTable, ::testing::ValuesIn(kFields));

// Array form puts the tag first and then the fields by position. A trailing optional field such as
// the marker name may be left out, and a variant with no fields takes no further elements. Error
// lengths count the elements after the tag, so ["init",1,2] reports length 2. Tag errors keep
// their position; field errors do not.
const Case kArrayForm[] = {
    {R"(["init",42])", "Init { simulation_id: SimulationId(42) }"},
    {R"(["expandedPhysicalTime","5"])", "ExpandedPhysicalTime { time: PhysicalTime(5 fs) }"},
    {R"(["visibleWaveformSection",["1",null,"10",255]])",
     "VisibleWaveformSection { section: VisibleWaveformSection { start_physical: PhysicalTime(1 fs), "
     "start_delta: "
     "None, binning_factor: BinningFactor(10), canvas_width: 255 } }"},
    {R"(["setMarkerTime",{"physical":"1","delta":"0"}])", "SetMarkerTime { time: (1 fs, 0 δ), name: None }"},
    {R"(["setMarkerTime",["1","0"],"m"])", R"(SetMarkerTime { time: (1 fs, 0 δ), name: Some("m") })"},
    {R"(["setWaveformClientFocused"])", "SetWaveformClientFocused"},
    {R"(["init"])",
     "error: invalid length 0, expected struct variant WaveformMessageToQuarrow::Init with 1 element"},
    {R"(["setMarkerTime"])",
     "error: invalid length 0, expected struct variant WaveformMessageToQuarrow::SetMarkerTime with 2 "
     "elements"},
    {R"(["init",1,2])", "error: invalid length 2, expected 1 element in sequence"},
    {R"(["setMarkerTime",["1","0"],"m",3])", "error: invalid length 3, expected 2 elements in sequence"},
    {R"(["setWaveformClientFocused",1])", "error: invalid length 1, expected 0 elements in sequence"},
    {R"(["init","42"])", "error: invalid type: string \"42\", expected u64"},
    {R"([7])", "error: invalid type: integer `7`, expected variant identifier at line 1 column 2"},
    {R"(["Init",1])", "error: unknown variant `Init`, expected one of " + kAllTags + " at line 1 column 7"},
    {R"(["init",1)", "error: EOF while parsing a list at line 1 column 9"},
};
// Runs the array-form rows under the ArrayForm prefix, sharing the same fixture and outcome helper
// as the object-form tables.
INSTANTIATE_TEST_SUITE_P(ArrayForm, WaveformRequestTable, ::testing::ValuesIn(kArrayForm));

// Deeply nested input must come back as an ordinary error value: the first two cases pin the exact
// depth where refusal starts, and the third feeds a very long run of unbalanced braces.
TEST(WaveformRequest, NestingLimitIsARefusalNotACrash) {
    // The head is 36 characters, so the first bracket appended after it sits at column 37.
    const std::string head = R"({"kind":"init","simulationId":1,"x":)";
    // The outer object plus 126 nested arrays is accepted. The arrays are in the ignored "x"
    // member, so skipping an unknown value still counts depth.
    EXPECT_TRUE(Msg::deserialize(head + std::string(126, '[') + std::string(126, ']') + "}").ok());
    // With one more array the text is refused. Column 163 is 36 + 127, the position of the 127th
    // opening bracket, so the refusal comes before any closing bracket is read.
    EXPECT_EQ(Msg::deserialize(head + std::string(127, '[') + std::string(127, ']') + "}").error().message(),
              "recursion limit exceeded at line 1 column 163");
    // The first brace opens an object at column 37, and the second, at column 38, is refused as a
    // key. The run fails at once and never nears the nesting limit, however long it is.
    EXPECT_EQ(Msg::deserialize(head + std::string(100000, '{')).error().message(),
              "key must be a string at line 1 column 38");
}

// read_kind runs only the envelope phase and returns the variant index, not a parsed request.
TEST(WaveformRequest, ReadKindNamesTheVariantOrTheEnvelopeError) {
    // The tag is found after an unrelated key, as in deserialize, and maps to index 16.
    EXPECT_EQ(*Msg::read_kind(R"({"x":1,"kind":"setSignalYRange"})"), 16u);
    // ["init"] gives index 0 here even though deserialize refuses it for length 0, because
    // read_kind never reads the fields.
    EXPECT_EQ(*Msg::read_kind(R"(["init"])"), 0u);
    // Envelope errors from read_kind keep their position, like those from deserialize.
    EXPECT_EQ(Msg::read_kind("{}").error().message(), "missing field `kind` at line 1 column 2");
    // Each kTags entry, read back in array form, yields its own index, so kTags and the variant
    // order stay aligned.
    for (std::size_t i = 0; i < Msg::kTags.size(); ++i) {
        EXPECT_EQ(*Msg::read_kind("[\"" + std::string(Msg::kTags[i]) + "\"]"), i);
    }
}

// Checks that the parsed alternative and tag() agree, and that values reach the typed fields and
// not only the debug text.
TEST(WaveformRequest, VariantMatchesItsTag) {
    auto r = Msg::deserialize(R"({"kind":"getGreatestDeltaAtPhysicalTime","time":"9"})");
    ASSERT_TRUE(r.ok());
    // tag() gives back the camel-case kind string as it appears on the wire, not the variant's
    // type name.
    EXPECT_EQ(r->tag(), "getGreatestDeltaAtPhysicalTime");
    // std::get throws if another alternative is held, so a wrong variant index fails here as well.
    EXPECT_EQ(std::get<Msg::GetGreatestDeltaAtPhysicalTime>(r->v).time, 9u);
    // yRange in array form: element first, then range. The min is a JSON number and the max a
    // decimal string.
    auto y = Msg::deserialize(
        R"({"kind":"setSignalYRange","yRange":[{"signalId":4},{"min":-1,"max":"9223372036854775808"}]})");
    ASSERT_TRUE(y.ok()) << y.error().message();
    // y_range.range is optional; it is empty when range is null or missing, as the table rows
    // above show.
    const auto& range = std::get<Msg::SetSignalYRange>(y->v).y_range.range;
    ASSERT_TRUE(range.has_value());
    // The JSON integer -1 compares equal to number(-1.0).
    EXPECT_EQ(range->min_max.min, NumericValueJavascript::number(-1.0));
    // 9223372036854775808 is 2^63, one past the largest signed 64-bit value, and this string comes
    // back as unsigned_integer.
    EXPECT_EQ(range->min_max.max, NumericValueJavascript::unsigned_integer(9223372036854775808u));
}

}  // namespace
