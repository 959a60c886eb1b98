// Requests a control client sends on the control endpoint, one JSON text per
// frame, tagged by "kind".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "tavrin/src/time.hpp"

namespace quarrow::control::protocol {

// An immutable string handed on (to the testbench manager, into answers)
// without copying its text.
using SharedString = std::shared_ptr<const std::string>;
inline SharedString make_shared_string(std::string s) {
    return std::make_shared<const std::string>(std::move(s));
}

// One simulation run asked for: a testcase name pattern and whether the
// simulator's GUI is wanted.
struct SimulationRequest {
    std::string pattern;
    bool gui_mode = false;
    friend bool operator==(const SimulationRequest&, const SimulationRequest&) = default;
};

struct ControlMessageToQuarrow {
    struct StartSimulation {
        tavrin::SimulationId simulation_id = 0;
        std::optional<std::uint64_t> run_time;
    };
    struct StopSimulation {
        tavrin::SimulationId simulation_id = 0;
    };
    struct PauseSimulation {
        tavrin::SimulationId simulation_id = 0;
    };
    struct ResumeSimulation {
        tavrin::SimulationId simulation_id = 0;
        std::optional<std::uint64_t> run_time;
    };
    struct ListTestbenches {
        SharedString workspace_root;
        SharedString config_path;
    };
    struct CompileTestbenches {
        SharedString workspace_root;
        SharedString config_path;
    };
    struct SimulateTestbenches {
        SharedString workspace_root;
        SharedString config_path;
        std::vector<SimulationRequest> simulations;
    };
    struct ClearTestbenchConfig {
        SharedString workspace_root;
    };
    struct GetMarkerPosition {
        tavrin::SimulationId simulation_id = 0;
    };
    struct GetReports {
        tavrin::SimulationId simulation_id = 0;
    };

    // Alternative index = declaration order of the kinds (0..9).
    using Variant = std::variant<StartSimulation, StopSimulation, PauseSimulation, ResumeSimulation,
                                 ListTestbenches, CompileTestbenches, SimulateTestbenches,
                                 ClearTestbenchConfig, GetMarkerPosition, GetReports>;
    Variant v;

    // The "kind" tags, in declaration order.
    static constexpr std::array<std::string_view, 10> kTags = {
        "startSimulation",   "stopSimulation",     "pauseSimulation",     "resumeSimulation",
        "listTestbenches",   "compileTestbenches", "simulateTestbenches", "clearTestbenchConfig",
        "getMarkerPosition", "getReports"};
    // Variant names, as error texts and debug forms show them.
    static constexpr std::array<std::string_view, 10> kVariantNames = {
        "StartSimulation",   "StopSimulation",     "PauseSimulation",     "ResumeSimulation",
        "ListTestbenches",   "CompileTestbenches", "SimulateTestbenches", "ClearTestbenchConfig",
        "GetMarkerPosition", "GetReports"};

    // Reads the text of one frame. The error is one line of text: JSON syntax
    // and envelope errors end with " at line L column C"; errors in the kind's
    // fields carry no position.
    static Result<ControlMessageToQuarrow> deserialize(std::string_view text);

    std::string_view tag() const noexcept { return kTags[v.index()]; }
    std::string_view variant_name() const noexcept { return kVariantNames[v.index()]; }
    // Diagnostic text for logs, e.g.
    // StartSimulation { simulation_id: SimulationId(7), run_time: Some(1000) }
    std::string debug() const;

    // Equal kinds with equal fields (shared strings compared by content).
    friend bool operator==(const ControlMessageToQuarrow& a, const ControlMessageToQuarrow& b);
};

}  // namespace quarrow::control::protocol
