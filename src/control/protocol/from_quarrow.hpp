// Messages the server sends to control clients, one compact JSON text per
// frame, "kind" first, keys in a fixed order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "control/protocol/to_quarrow.hpp"
#include "tavrin/src/design_hierarchy.hpp"
#include "tavrin/src/from_simulator.hpp"
#include "tavrin/src/time.hpp"

namespace quarrow::json {
class Writer;
}

namespace quarrow::control::protocol::from_quarrow {

// Reports go to control clients as the simulator sent them.
using Severity = tavrin::from_simulator::Severity;
using Report = tavrin::from_simulator::Report;
// "note", "warning", "error", "failure"; nullptr for a code outside 0..3.
const char* severity_text(Severity s) noexcept;

// Lines and columns counted from 1.
struct DiagnosticRange {
    std::uint32_t start_line = 0;
    std::uint32_t start_column = 0;
    std::uint32_t end_line = 0;
    std::uint32_t end_column = 0;
    friend bool operator==(const DiagnosticRange&, const DiagnosticRange&) = default;
};

// A problem in a workspace's testbench configuration or compiler output.
struct Diagnostic {
    std::string message;
    std::optional<std::string> file_path;
    std::optional<DiagnosticRange> range;
    friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// One discovered testcase.
struct TestcaseInfo {
    std::string name;
    std::string file_name;
    friend bool operator==(const TestcaseInfo&, const TestcaseInfo&) = default;
};

// The marker of the waveform client focused on a simulation; name is empty
// when the marker was set without one.
struct MarkerPosition {
    tavrin::LogicalTime logical;
    std::string name;
    friend bool operator==(const MarkerPosition&, const MarkerPosition&) = default;
};

struct ControlMessageFromQuarrow {
    struct GotDesignHierarchy {
        tavrin::SimulationId simulation_id = 0;
        std::optional<std::string> name;
        double start_time = 0.0;
        std::vector<tavrin::Module> root_modules;
    };
    struct SimulationStarted {
        tavrin::SimulationId simulation_id = 0;
        std::optional<std::string> simulator_output_path;
    };
    struct SimulationPaused {
        tavrin::SimulationId simulation_id = 0;
    };
    struct SimulationResumed {
        tavrin::SimulationId simulation_id = 0;
    };
    struct SimulationStopped {
        tavrin::SimulationId simulation_id = 0;
    };
    struct TestcaseList {
        SharedString workspace_root;
        std::vector<TestcaseInfo> testcase_list;
    };
    struct WorkspaceDiagnostics {
        SharedString workspace_root;
        SharedString config_path;
        std::vector<Diagnostic> diagnostics;
    };
    struct TestbenchCompileFinished {
        SharedString workspace_root;
        SharedString config_path;
        bool success = false;
        std::vector<Diagnostic> diagnostics;
        std::optional<std::vector<std::string>> simulation_patterns;
    };
    struct GotMarkerPosition {
        tavrin::SimulationId simulation_id = 0;
        std::optional<MarkerPosition> marker;
    };
    struct GotReports {
        tavrin::SimulationId simulation_id = 0;
        std::vector<Report> reports;
    };

    // Alternative index = declaration order of the kinds (0..9).
    using Variant = std::variant<GotDesignHierarchy, SimulationStarted, SimulationPaused, SimulationResumed,
                                 SimulationStopped, TestcaseList, WorkspaceDiagnostics,
                                 TestbenchCompileFinished, GotMarkerPosition, GotReports>;
    Variant v;

    static constexpr std::array<std::string_view, 10> kTags = {
        "gotDesignHierarchy", "simulationStarted", "simulationPaused",     "simulationResumed",
        "simulationStopped",  "testcaseList",      "workspaceDiagnostics", "testbenchCompileFinished",
        "gotMarkerPosition",  "gotReports"};

    std::string_view tag() const noexcept { return kTags[v.index()]; }

    // Appends the compact JSON text of the message. Fails only for a value no
    // record can hold (a severity code outside 0..3); `out` is then unchanged.
    Result<void> serialize(std::string& out) const;
    // The JSON text (for tests and logs); a failure gives an empty string.
    std::string to_json() const;
};

// JSON forms of the carried records, for reuse by other writers.
void write_json(json::Writer& w, const Report& r);
void write_json(json::Writer& w, const Diagnostic& d);
void write_json(json::Writer& w, const DiagnosticRange& r);
void write_json(json::Writer& w, const TestcaseInfo& t);
void write_json(json::Writer& w, const MarkerPosition& m);

}  // namespace quarrow::control::protocol::from_quarrow

namespace quarrow::control::protocol {
using from_quarrow::ControlMessageFromQuarrow;
using from_quarrow::Diagnostic;
using from_quarrow::DiagnosticRange;
using from_quarrow::MarkerPosition;
using from_quarrow::Report;
using from_quarrow::Severity;
using from_quarrow::TestcaseInfo;
}  // namespace quarrow::control::protocol
