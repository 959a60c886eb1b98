/*
 * Tests the messages sent to control clients. serialize() appends one exact JSON text to the
 * caller's string and returns a Result, to_json() returns the text as a string, and tag() gives
 * the kind name. A table of cases runs through one parameterized test, which checks the exact
 * bytes and that each text parses back as JSON. Separate tests cover deep copies, a refused
 * severity that leaves the buffer untouched, and default-constructed messages.
 */
#include "control/protocol/from_quarrow.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace {

using namespace quarrow::control::protocol;
using Msg = ControlMessageFromQuarrow;

// One row: a test name, the message to serialize, and the exact JSON expected.
struct Case {
    std::string name;
    Msg message;
    std::string json;
};

class ControlMessageBytes : public ::testing::TestWithParam<Case> {};

TEST_P(ControlMessageBytes, WrittenExactly) {
    std::string out = "prefix:";  // serialize appends
    ASSERT_TRUE(GetParam().message.serialize(out).ok());
    EXPECT_EQ(out, "prefix:" + GetParam().json);
    // Every message is one JSON value that reads back.
    EXPECT_TRUE(quarrow::json::parse(GetParam().json).ok());
}

// A single design-entity module with one bit signal, used wherever a hierarchy needs a non-empty
// module list.
tavrin::Module entity_module() {
    tavrin::Module m;
    m.name = "tb";
    m.kind.v = tavrin::ModuleKind::DesignEntity{"tb", "sim"};
    m.signals.push_back(tavrin::Signal{"clk", 1, tavrin::SignalType::Bit{}});
    return m;
}

std::vector<Case> cases() {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<Case> c;
    c.push_back({"paused", Msg{Msg::SimulationPaused{5}}, R"({"kind":"simulationPaused","simulationId":5})"});
    c.push_back(
        {"resumed", Msg{Msg::SimulationResumed{5}}, R"({"kind":"simulationResumed","simulationId":5})"});
    // Ids up to the u64 maximum are written as bare JSON numbers.
    c.push_back({"stopped", Msg{Msg::SimulationStopped{18446744073709551615ull}},
                 R"({"kind":"simulationStopped","simulationId":18446744073709551615})"});
    // An absent optional field such as the output path is left out, not written as null.
    c.push_back({"started_without_path", Msg{Msg::SimulationStarted{9, std::nullopt}},
                 R"({"kind":"simulationStarted","simulationId":9})"});
    c.push_back(
        {"started_with_path", Msg{Msg::SimulationStarted{9, "C:\\out\\sim.txt"}},
         R"({"kind":"simulationStarted","simulationId":9,"simulatorOutputPath":"C:\\out\\sim.txt"})"});
    c.push_back({"hierarchy_without_name", Msg{Msg::GotDesignHierarchy{1, std::nullopt, 0.0, {}}},
                 R"({"kind":"gotDesignHierarchy","simulationId":1,"startTime":0.0,"rootModules":[]})"});
    // NaN and infinity cannot be written as JSON numbers, so startTime becomes null; a finite 0.0
    // keeps its decimal point.
    c.push_back(
        {"hierarchy_nan_start", Msg{Msg::GotDesignHierarchy{1, "top", std::nan(""), {}}},
         R"({"kind":"gotDesignHierarchy","simulationId":1,"name":"top","startTime":null,"rootModules":[]})"});
    c.push_back(
        {"hierarchy_inf_start", Msg{Msg::GotDesignHierarchy{1, "top", inf, {}}},
         R"({"kind":"gotDesignHierarchy","simulationId":1,"name":"top","startTime":null,"rootModules":[]})"});
    // The module kind is written as an object keyed by the variant name, and the signal type goes
    // under the key "typ".
    c.push_back(
        {"hierarchy_with_modules", Msg{Msg::GotDesignHierarchy{2, "top", 1.5, {entity_module()}}},
         R"({"kind":"gotDesignHierarchy","simulationId":2,"name":"top","startTime":1.5,"rootModules":[)"
         R"({"name":"tb","kind":{"DesignEntity":{"entity":"tb","architecture":"sim"}},"submodules":[],)"
         R"("signals":[{"name":"clk","id":1,"typ":"Bit"}]}]})"});
    c.push_back(
        {"testcase_list",
         Msg{Msg::TestcaseList{
             make_shared_string("/ws"),
             {TestcaseInfo{"lib.tb.test_a", "tb.vhd"}, TestcaseInfo{"lib.tb.b", "x/y.vhd"}}}},
         R"({"kind":"testcaseList","workspaceRoot":"/ws","testcaseList":[)"
         R"({"name":"lib.tb.test_a","fileName":"tb.vhd"},{"name":"lib.tb.b","fileName":"x/y.vhd"}]})"});
    // filePath and range are left out independently of each other when absent; message is always
    // written.
    c.push_back(
        {"workspace_diagnostics",
         Msg{Msg::WorkspaceDiagnostics{make_shared_string("/ws"),
                                       make_shared_string("/ws/tb.toml"),
                                       {Diagnostic{"bad key", "/ws/tb.toml", DiagnosticRange{1, 2, 3, 4}},
                                        Diagnostic{"only a message", std::nullopt, std::nullopt},
                                        Diagnostic{"no range", "f.vhd", std::nullopt},
                                        Diagnostic{"no file", std::nullopt, DiagnosticRange{5, 6, 5, 9}}}}},
         R"({"kind":"workspaceDiagnostics","workspaceRoot":"/ws","configPath":"/ws/tb.toml","diagnostics":[)"
         R"({"message":"bad key","filePath":"/ws/tb.toml","range":{"startLine":1,"startColumn":2,"endLine":3,"endColumn":4}},)"
         R"({"message":"only a message"},{"message":"no range","filePath":"f.vhd"},)"
         R"({"message":"no file","range":{"startLine":5,"startColumn":6,"endLine":5,"endColumn":9}}]})"});
    // simulationPatterns is left out when absent but written as [] when present and empty, while
    // diagnostics is written even when empty.
    c.push_back(
        {"compile_finished_without_patterns",
         Msg{Msg::TestbenchCompileFinished{
             make_shared_string("w"), make_shared_string("c"), false, {}, std::nullopt}},
         R"({"kind":"testbenchCompileFinished","workspaceRoot":"w","configPath":"c","success":false,"diagnostics":[]})"});
    c.push_back(
        {"compile_finished_empty_patterns",
         Msg{Msg::TestbenchCompileFinished{
             make_shared_string("w"), make_shared_string("c"), true, {}, std::vector<std::string>{}}},
         R"({"kind":"testbenchCompileFinished","workspaceRoot":"w","configPath":"c","success":true,"diagnostics":[],"simulationPatterns":[]})"});
    c.push_back({"compile_finished_patterns",
                 Msg{Msg::TestbenchCompileFinished{make_shared_string("w"),
                                                   make_shared_string("c"),
                                                   true,
                                                   {Diagnostic{"warn", std::nullopt, std::nullopt}},
                                                   std::vector<std::string>{"lib.*", "a\"b"}}},
                 R"({"kind":"testbenchCompileFinished","workspaceRoot":"w","configPath":"c","success":true,)"
                 R"("diagnostics":[{"message":"warn"}],"simulationPatterns":["lib.*","a\"b"]})"});
    // Unlike the other optional fields, an absent marker is written as an explicit null.
    c.push_back({"marker_absent", Msg{Msg::GotMarkerPosition{4, std::nullopt}},
                 R"({"kind":"gotMarkerPosition","simulationId":4,"marker":null})"});
    c.push_back(
        {"marker_without_name", Msg{Msg::GotMarkerPosition{4, MarkerPosition{{1500, 2}, ""}}},
         R"({"kind":"gotMarkerPosition","simulationId":4,"marker":{"logical":{"physical":"1500","delta":"2"},"name":""}})"});
    c.push_back(
        {"marker_named", Msg{Msg::GotMarkerPosition{4, MarkerPosition{{0, 0}, "m1"}}},
         R"({"kind":"gotMarkerPosition","simulationId":4,"marker":{"logical":{"physical":"0","delta":"0"},"name":"m1"}})"});
    c.push_back({"reports_empty", Msg{Msg::GotReports{3, {}}},
                 R"({"kind":"gotReports","simulationId":3,"reports":[]})"});
    // Physical and delta times are quoted decimal strings even at the u64 maximum, while line and
    // column stay bare numbers up to the u32 maximum. Each severity is written as a lowercase
    // word.
    c.push_back(
        {"reports",
         Msg{Msg::GotReports{3,
                             {Report{{10, 1}, "hello", Severity::Note, "tb.vhd", 12, 5},
                              Report{{18446744073709551615ull, 0}, "bad", Severity::Warning, "a.vhd", 1, 1},
                              Report{{0, 0}, "x", Severity::Error, "b", 0, 0},
                              Report{{0, 0}, "y", Severity::Failure, "c", 4294967295u, 2}}}},
         R"({"kind":"gotReports","simulationId":3,"reports":[)"
         R"({"time":{"physical":"10","delta":"1"},"message":"hello","severity":"note","file":"tb.vhd","line":12,"column":5},)"
         R"({"time":{"physical":"18446744073709551615","delta":"0"},"message":"bad","severity":"warning","file":"a.vhd","line":1,"column":1},)"
         R"({"time":{"physical":"0","delta":"0"},"message":"x","severity":"error","file":"b","line":0,"column":0},)"
         R"({"time":{"physical":"0","delta":"0"},"message":"y","severity":"failure","file":"c","line":4294967295,"column":2}]})"});
    c.push_back({"string_escapes",
                 Msg{Msg::SimulationStarted{1, std::string("q\"\\/ \n\x01\x1f\x7f \b\t\f\r \xC3\xA9")}},
                 "{\"kind\":\"simulationStarted\",\"simulationId\":1,\"simulatorOutputPath\":"
                 "\"q\\\"\\\\/ \\n\\u0001\\u001f\x7f \\b\\t\\f\\r \xC3\xA9\"}"});
    return c;
}

// The row's name becomes the test name.
INSTANTIATE_TEST_SUITE_P(Messages, ControlMessageBytes, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ControlMessage, CopiesDuplicateEveryList) {
    Msg original{Msg::GotDesignHierarchy{1, "top", 0.0, {entity_module()}}};
    // Changing a signal name inside the copy's nested module list must not reach the original.
    Msg copy = original;
    auto& copied = std::get<Msg::GotDesignHierarchy>(copy.v);
    copied.root_modules[0].signals[0].name = "changed";
    EXPECT_EQ(std::get<Msg::GotDesignHierarchy>(original.v).root_modules[0].signals[0].name, "clk");
    EXPECT_NE(original.to_json(), copy.to_json());
}

TEST(ControlMessage, InvalidSeverityFailsWithoutWriting) {
    // The severity is forced to code 7, outside the enum's named values.
    Msg m{Msg::GotReports{1, {Report{{0, 0}, "x", static_cast<Severity>(7), "f", 1, 1}}}};
    std::string out = "keep";
    auto r = m.serialize(out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid report severity code 7");
    // The failure leaves the caller's buffer exactly as it was, so no partial text is appended.
    EXPECT_EQ(out, "keep");
}

TEST(ControlMessage, TagsInDeclarationOrder) {
    EXPECT_EQ(Msg{Msg::GotDesignHierarchy{}}.tag(), "gotDesignHierarchy");
    EXPECT_EQ(Msg{Msg::GotReports{}}.tag(), "gotReports");
    // A default-constructed message still writes every required field, with an empty list and an
    // empty workspace root.
    EXPECT_EQ(Msg{Msg::TestcaseList{}}.to_json(),
              R"({"kind":"testcaseList","workspaceRoot":"","testcaseList":[]})");
}

}  // namespace
