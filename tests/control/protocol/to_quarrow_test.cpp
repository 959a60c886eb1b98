/*
 * Tests reading requests from control clients. Msg::deserialize takes one JSON text, either an
 * object tagged by "kind" or an array whose first item is the tag, and yields either a request or
 * an error whose exact text is checked. outcome() folds both results into one string, so each
 * table row is just an input and an expected text. Four tables run through one parameterized test:
 * every kind, the envelope and syntax, each field's accepted and refused values, and the array
 * form. Separate tests cover the nesting limit and shared path strings.
 */
#include "control/protocol/to_quarrow.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quarrow::control::protocol;
using Msg = ControlMessageToQuarrow;

// Accepted texts are compared through the request's debug form, which shows
// every field.
struct Case {
    std::string_view text;
    std::string expected;  // debug form of the request, or the exact error text
};

// On success the parsed request is rendered with debug(); on failure the error message gets an
// "error: " prefix, so a row can expect either outcome as one string.
std::string outcome(std::string_view text) {
    auto r = Msg::deserialize(text);
    return r.ok() ? r->debug() : "error: " + r.error().message();
}

class ControlRequestTable : public ::testing::TestWithParam<Case> {};

TEST_P(ControlRequestTable, ReadsOrRefuses) {
    // The input is printed on failure, since the table rows carry no names.
    EXPECT_EQ(outcome(GetParam().text), GetParam().expected) << "input: " << GetParam().text;
}

// The tags the unknown-variant error lists, in exactly this order.
const std::string kAllTags =
    "`startSimulation`, `stopSimulation`, `pauseSimulation`, `resumeSimulation`, `listTestbenches`, "
    "`compileTestbenches`, `simulateTestbenches`, `clearTestbenchConfig`, `getMarkerPosition`, "
    "`getReports`";
// Column 24 is the closing quote of the tag value: {"kind":"StopSimulation" is 24 characters long.
const std::string kUnknownStop =
    "error: unknown variant `StopSimulation`, expected one of " + kAllTags + " at line 1 column 24";

// Every request kind in the object form. The optional runTime arrives as a JSON string of digits,
// and null means the same as leaving it out; simulationId takes the full u64 range. Key order is
// free, and paths are kept as given, including backslashes and non-ASCII text. A simulations
// element may be an object, where guiMode defaults to false and extra keys are ignored, or a
// two-slot array [pattern, guiMode] whose second slot may be left off.
const Case kKinds[] = {
    {R"({"kind":"startSimulation","simulationId":7})",
     "StartSimulation { simulation_id: SimulationId(7), run_time: None }"},
    {R"({"kind":"startSimulation","simulationId":7,"runTime":"1000"})",
     "StartSimulation { simulation_id: SimulationId(7), run_time: Some(1000) }"},
    {R"({"kind":"stopSimulation","simulationId":7})", "StopSimulation { simulation_id: SimulationId(7) }"},
    {R"({"kind":"pauseSimulation","simulationId":0})", "PauseSimulation { simulation_id: SimulationId(0) }"},
    {R"({"kind":"resumeSimulation","simulationId":18446744073709551615,"runTime":null})",
     "ResumeSimulation { simulation_id: SimulationId(18446744073709551615), run_time: None }"},
    {R"({"kind":"listTestbenches","workspaceRoot":"C:\\ws","configPath":"tb.toml"})",
     R"(ListTestbenches { workspace_root: "C:\\ws", config_path: "tb.toml" })"},
    {R"({"kind":"compileTestbenches","configPath":"b","workspaceRoot":"a"})",
     R"(CompileTestbenches { workspace_root: "a", config_path: "b" })"},
    {R"({"kind":"simulateTestbenches","workspaceRoot":"a","configPath":"b","simulations":[]})",
     R"(SimulateTestbenches { workspace_root: "a", config_path: "b", simulations: [] })"},
    {R"({"kind":"simulateTestbenches","workspaceRoot":"a","configPath":"b",)"
     R"("simulations":[{"pattern":"lib.tb.*"},{"pattern":"x","guiMode":true,"other":1},["y",true],["z"]]})",
     R"(SimulateTestbenches { workspace_root: "a", config_path: "b", simulations: [)"
     R"(SimulationRequest { pattern: "lib.tb.*", gui_mode: false }, )"
     R"(SimulationRequest { pattern: "x", gui_mode: true }, )"
     R"(SimulationRequest { pattern: "y", gui_mode: true }, )"
     R"(SimulationRequest { pattern: "z", gui_mode: false }] })"},
    {R"({"kind":"clearTestbenchConfig","workspaceRoot":"ü/ws"})",
     R"(ClearTestbenchConfig { workspace_root: "ü/ws" })"},
    {R"({"kind":"getMarkerPosition","simulationId":3})",
     "GetMarkerPosition { simulation_id: SimulationId(3) }"},
    {R"({"kind":"getReports","simulationId":3})", "GetReports { simulation_id: SimulationId(3) }"},
};
INSTANTIATE_TEST_SUITE_P(EveryKind, ControlRequestTable, ::testing::ValuesIn(kKinds));

// Syntax and envelope errors end with a 1-based line and the column of the last character read, or
// column 0 for empty input. For example, in the duplicate-kind row the first pair and its comma
// fill columns 1 to 25, so the second "kind" key closes at column 31. A missing kind is reported
// at the closing bracket: column 18 for {"simulationId":7} and column 2 for {} or []. The tag is
// case-sensitive, and a value that is neither object nor array is refused as a whole.
const Case kEnvelope[] = {
    // The tag may stand anywhere; unknown keys are skipped whatever their value.
    {R"({"simulationId":7,"kind":"stopSimulation"})", "StopSimulation { simulation_id: SimulationId(7) }"},
    {R"({"a":[1,{"b":null}],"simulationId":7,"runTime":{"x":[]},"kind":"stopSimulation","z":null})",
     "StopSimulation { simulation_id: SimulationId(7) }"},
    {R"({"kind":"getReports","simulationId":1,"workspaceRoot":5})",
     "GetReports { simulation_id: SimulationId(1) }"},
    {" \r\n\t{\"kind\":\"stopSimulation\",\"simulationId\":7}\n ",
     "StopSimulation { simulation_id: SimulationId(7) }"},
    // Escapes decode before the tag is compared.
    {R"({"kind":"stop\u0053imulation","simulationId":7})",
     "StopSimulation { simulation_id: SimulationId(7) }"},
    {R"({"kind":"StopSimulation","simulationId":7})", kUnknownStop},
    {R"({"kind":"stopSimulation","kind":"stopSimulation","simulationId":7})",
     "error: duplicate field `kind` at line 1 column 31"},
    {R"({"simulationId":7})", "error: missing field `kind` at line 1 column 18"},
    {"{}", "error: missing field `kind` at line 1 column 2"},
    {"[]", "error: missing field `kind` at line 1 column 2"},
    {R"({"kind":5})", "error: invalid type: integer `5`, expected variant identifier at line 1 column 9"},
    {R"({"kind":null})", "error: invalid type: null, expected variant identifier at line 1 column 12"},
    {R"("stopSimulation")",
     "error: invalid type: string \"stopSimulation\", expected internally tagged enum "
     "ControlMessageToQuarrow at line 1 column 16"},
    {"null",
     "error: invalid type: null, expected internally tagged enum ControlMessageToQuarrow at line 1 column 4"},
    {"12",
     "error: invalid type: integer `12`, expected internally tagged enum ControlMessageToQuarrow at line 1 "
     "column 2"},
    {"", "error: EOF while parsing a value at line 1 column 0"},
    {R"({"kind":"stopSimulation","simulationId":7)",
     "error: EOF while parsing an object at line 1 column 41"},
    {R"({"kind":"stopSimulation","simulationId":7,})", "error: trailing comma at line 1 column 43"},
    {R"({"kind":"stopSimulation","simulationId":7} x)", "error: trailing characters at line 1 column 44"},
    {R"({"kind":"stopSimulation","simulationId":7}})", "error: trailing characters at line 1 column 43"},
    {"{\"kind\":\"stopSimulation\",\n\"simulationId\":7}\n}",
     "error: trailing characters at line 3 column 1"},
    // Text after the value is an error of reading the text, found before the fields are read.
    {R"({"kind":"stopSimulation"} x)", "error: trailing characters at line 1 column 27"},
    // Syntax errors in members other than the tag end the read with a position.
    {R"({"kind":"getReports","simulationId":7,"x":[1,2)",
     "error: EOF while parsing a list at line 1 column 46"},
    {R"({"kind":"getReports","simulationId":07})", "error: invalid number at line 1 column 38"},
};
// Worked columns for the trailing-text rows: the complete request is 42 characters, so an unclosed
// one is reported at column 41, a stray second brace at 43, and the x after a space at 44.
INSTANTIATE_TEST_SUITE_P(Envelope, ControlRequestTable, ::testing::ValuesIn(kEnvelope));

// Errors in a field's value carry no position, unlike envelope errors. simulationId accepts only
// unsigned integer literals: 7.0, 7e0 and -0 count as floating point, and -1 as an out-of-range
// integer. 18446744073709551616, one past the u64 maximum, is read as a float and refused as one.
// runTime must be a string: a leading plus sign and leading zeros are accepted, and escapes decode
// first. A minus sign, spaces, exponents, the empty string and values past the u64 maximum each
// fail with their own text.
const Case kFields[] = {
    // simulationId: unsigned integer literals only.
    {R"({"kind":"stopSimulation","simulationId":"7"})", "error: invalid type: string \"7\", expected u64"},
    {R"({"kind":"stopSimulation","simulationId":7.0})",
     "error: invalid type: floating point `7.0`, expected u64"},
    {R"({"kind":"stopSimulation","simulationId":7e0})",
     "error: invalid type: floating point `7.0`, expected u64"},
    {R"({"kind":"stopSimulation","simulationId":-0})",
     "error: invalid type: floating point `-0.0`, expected u64"},
    {R"({"kind":"stopSimulation","simulationId":-1})", "error: invalid value: integer `-1`, expected u64"},
    {R"({"kind":"stopSimulation","simulationId":18446744073709551616})",
     "error: invalid type: floating point `1.8446744073709552e19`, expected u64"},
    {R"({"kind":"stopSimulation","simulationId":true})", "error: invalid type: boolean `true`, expected u64"},
    {R"({"kind":"stopSimulation","simulationId":null})", "error: invalid type: null, expected u64"},
    {R"({"kind":"stopSimulation","simulationId":[7]})", "error: invalid type: sequence, expected u64"},
    {R"({"kind":"stopSimulation","simulationId":{}})", "error: invalid type: map, expected u64"},
    {R"({"kind":"stopSimulation"})", "error: missing field `simulationId`"},
    {R"({"kind":"getReports","simulationId":1,"simulationId":1})", "error: duplicate field `simulationId`"},
    // runTime: a string of decimal digits, or null.
    {R"({"kind":"startSimulation","simulationId":1,"runTime":"+1000"})",
     "StartSimulation { simulation_id: SimulationId(1), run_time: Some(1000) }"},
    {R"({"kind":"startSimulation","simulationId":1,"runTime":"0001000"})",
     "StartSimulation { simulation_id: SimulationId(1), run_time: Some(1000) }"},
    {R"({"kind":"startSimulation","simulationId":1,"runTime":"18446744073709551615"})",
     "StartSimulation { simulation_id: SimulationId(1), run_time: Some(18446744073709551615) }"},
    {R"({"kind":"startSimulation","simulationId":1,"runTime":"\u0031"})",
     "StartSimulation { simulation_id: SimulationId(1), run_time: Some(1) }"},
    {R"({"kind":"startSimulation","simulationId":1,"runTime":1000})",
     "error: invalid type: integer `1000`, expected a string-encoded u64"},
    {R"({"kind":"startSimulation","simulationId":1,"runTime":1.5})",
     "error: invalid type: floating point `1.5`, expected a string-encoded u64"},
    {R"({"kind":"startSimulation","simulationId":1,"runTime":false})",
     "error: invalid type: boolean `false`, expected a string-encoded u64"},
    {R"({"kind":"startSimulation","simulationId":1,"runTime":["1"]})",
     "error: invalid type: sequence, expected a string-encoded u64"},
    {R"({"kind":"startSimulation","simulationId":1,"runTime":"-5"})", "error: invalid digit found in string"},
    {R"({"kind":"startSimulation","simulationId":1,"runTime":"+"})", "error: invalid digit found in string"},
    {R"({"kind":"startSimulation","simulationId":1,"runTime":" 5"})", "error: invalid digit found in string"},
    {R"({"kind":"startSimulation","simulationId":1,"runTime":"1e3"})",
     "error: invalid digit found in string"},
    {R"({"kind":"startSimulation","simulationId":1,"runTime":""})",
     "error: cannot parse integer from empty string"},
    {R"({"kind":"startSimulation","simulationId":1,"runTime":"18446744073709551616"})",
     "error: number too large to fit in target type"},
    {R"({"kind":"resumeSimulation","simulationId":1,"runTime":"1","runTime":"2"})",
     "error: duplicate field `runTime`"},
    // The first error in document order wins; the missing-field test comes last.
    {R"({"kind":"startSimulation","runTime":5,"simulationId":"x"})",
     "error: invalid type: integer `5`, expected a string-encoded u64"},
    {R"({"kind":"startSimulation","runTime":"1"})", "error: missing field `simulationId`"},
    // Paths: strings taken as they are.
    {R"({"kind":"listTestbenches"})", "error: missing field `workspaceRoot`"},
    {R"({"kind":"listTestbenches","workspaceRoot":"a"})", "error: missing field `configPath`"},
    {R"({"kind":"listTestbenches","workspaceRoot":5,"configPath":"b"})",
     "error: invalid type: integer `5`, expected a UTF-8 path string"},
    {R"({"kind":"clearTestbenchConfig","workspaceRoot":null})",
     "error: invalid type: null, expected a UTF-8 path string"},
    {R"({"kind":"listTestbenches","workspaceRoot":"","configPath":" "})",
     R"(ListTestbenches { workspace_root: "", config_path: " " })"},
    // simulations and their elements.
    {R"({"kind":"simulateTestbenches","workspaceRoot":"a","configPath":"b"})",
     "error: missing field `simulations`"},
    {R"({"kind":"simulateTestbenches","workspaceRoot":"a","configPath":"b","simulations":null})",
     "error: invalid type: null, expected a sequence"},
    {R"({"kind":"simulateTestbenches","workspaceRoot":"a","configPath":"b","simulations":{}})",
     "error: invalid type: map, expected a sequence"},
    {R"({"kind":"simulateTestbenches","workspaceRoot":"a","configPath":"b","simulations":[{"pattern":"x","guiMode":null}]})",
     "error: invalid type: null, expected a boolean"},
    {R"({"kind":"simulateTestbenches","workspaceRoot":"a","configPath":"b","simulations":[{"guiMode":true}]})",
     "error: missing field `pattern`"},
    {R"({"kind":"simulateTestbenches","workspaceRoot":"a","configPath":"b","simulations":[{"pattern":"x","pattern":"y"}]})",
     "error: duplicate field `pattern`"},
    {R"({"kind":"simulateTestbenches","workspaceRoot":"a","configPath":"b","simulations":[{"pattern":1}]})",
     "error: invalid type: integer `1`, expected a string"},
    {R"({"kind":"simulateTestbenches","workspaceRoot":"a","configPath":"b","simulations":["x"]})",
     "error: invalid type: string \"x\", expected struct SimulationRequest"},
    {R"({"kind":"simulateTestbenches","workspaceRoot":"a","configPath":"b","simulations":[[]]})",
     "error: invalid length 0, expected struct SimulationRequest with 2 elements"},
    {R"({"kind":"simulateTestbenches","workspaceRoot":"a","configPath":"b","simulations":[["x",true,1]]})",
     "error: invalid length 3, expected 2 elements in sequence"},
    {R"({"kind":"simulateTestbenches","workspaceRoot":"a","configPath":"b","simulations":[["x","true"]]})",
     "error: invalid type: string \"true\", expected a boolean"},
};
// Paths accept any string, including empty or blank ones. A simulations element in array form
// needs one or two items: an empty array and a three-item array are refused with different
// wording.
INSTANTIATE_TEST_SUITE_P(Fields, ControlRequestTable, ::testing::ValuesIn(kFields));

// The array form takes the tag first, then the variant's fields in declaration order; a trailing
// optional field may be left off, but required ones may not. Lengths in these errors count only
// the items after the tag, so ["stopSimulation",7,8] reports length 2. The tag's position is still
// given: ["StopSimulation" ends at column 17.
const Case kArrayForm[] = {
    {R"(["stopSimulation",7])", "StopSimulation { simulation_id: SimulationId(7) }"},
    {R"(["startSimulation",7])", "StartSimulation { simulation_id: SimulationId(7), run_time: None }"},
    {R"(["startSimulation",7,"12"])",
     "StartSimulation { simulation_id: SimulationId(7), run_time: Some(12) }"},
    {R"(["startSimulation",7,null])", "StartSimulation { simulation_id: SimulationId(7), run_time: None }"},
    {R"(["stopSimulation"])",
     "error: invalid length 0, expected struct variant ControlMessageToQuarrow::StopSimulation with 1 "
     "element"},
    {R"(["startSimulation"])",
     "error: invalid length 0, expected struct variant ControlMessageToQuarrow::StartSimulation with 2 "
     "elements"},
    {R"(["stopSimulation",7,8])", "error: invalid length 2, expected 1 element in sequence"},
    {R"(["startSimulation",7,"1",8])", "error: invalid length 3, expected 2 elements in sequence"},
    {R"(["listTestbenches","a"])",
     "error: invalid length 1, expected struct variant ControlMessageToQuarrow::ListTestbenches with 2 "
     "elements"},
    {R"(["simulateTestbenches","a","b",[["p"]]])",
     R"(SimulateTestbenches { workspace_root: "a", config_path: "b", simulations: [SimulationRequest { pattern: "p", gui_mode: false }] })"},
    {R"(["stopSimulation","7"])", "error: invalid type: string \"7\", expected u64"},
    {R"([7])", "error: invalid type: integer `7`, expected variant identifier at line 1 column 2"},
    {R"(["StopSimulation",7])",
     "error: unknown variant `StopSimulation`, expected one of " + kAllTags + " at line 1 column 17"},
    {R"(["stopSimulation",7)", "error: EOF while parsing a list at line 1 column 19"},
};
INSTANTIATE_TEST_SUITE_P(ArrayForm, ControlRequestTable, ::testing::ValuesIn(kArrayForm));

TEST(ControlRequest, NestingLimitIsARefusalNotACrash) {
    // The 42-character prefix opens one level with its object, so 126 arrays bring the depth to
    // 127, which still reads.
    std::string text =
        R"({"kind":"getReports","simulationId":1,"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_TRUE(Msg::deserialize(text).ok());
    std::string deeper =
        R"({"kind":"getReports","simulationId":1,"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    // The 127th bracket, at column 42 + 127 = 169, would open level 128 and is refused.
    EXPECT_EQ(Msg::deserialize(deeper).error().message(), "recursion limit exceeded at line 1 column 169");
    // With the 25-character prefix the same bracket sits at column 25 + 127 = 152. The limit is
    // hit while opening levels, so an unclosed run of 100000 brackets is refused there rather than
    // read to its end.
    EXPECT_EQ(Msg::deserialize(R"({"kind":"getReports","x":)" + std::string(100000, '[')).error().message(),
              "recursion limit exceeded at line 1 column 152");
    // An array form whose tag is an array is refused before any nesting is read.
    EXPECT_EQ(Msg::deserialize(std::string(100000, '[')).error().message(),
              "invalid type: sequence, expected variant identifier at line 1 column 1");
}

TEST(ControlRequest, PathsAreSharedNotCopied) {
    auto r = Msg::deserialize(R"({"kind":"compileTestbenches","workspaceRoot":"w","configPath":"c"})");
    ASSERT_TRUE(r.ok());
    // The parsed request is read through the variant held in v, picked by the kind it was read as.
    const auto& k = std::get<Msg::CompileTestbenches>(r->v);
    SharedString copy = k.workspace_root;
    // Copying a SharedString copies the handle, so both point at the same text buffer.
    EXPECT_EQ(copy.get(), k.workspace_root.get());
    EXPECT_EQ(*copy, "w");
    // tag() on a parsed request returns the same kind text the input used.
    EXPECT_EQ(r->tag(), "compileTestbenches");
}

}  // namespace
