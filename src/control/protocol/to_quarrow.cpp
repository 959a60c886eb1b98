// Reading the requests of control clients, and their diagnostic texts.
#include "control/protocol/to_quarrow.hpp"

#include <fmt/format.h>

#include "json/javascript.hpp"
#include "json/json.hpp"
#include "json/tagged.hpp"

namespace quarrow::control::protocol {

namespace {

using json::Field;
using json::Presence;
using json::RawValue;
using Msg = ControlMessageToQuarrow;

// simulationId is a plain JSON integer read by read_u64, not a string-encoded number, so 7 is
// accepted while "7" fails as an invalid type.
Field simulation_id_field(tavrin::SimulationId& into) {
    return json::field("simulationId", Presence::Required, into,
                       [](const RawValue& v) { return json::read_u64(v, "u64"); });
}

// runTime, unlike simulationId, is string-encoded: "1000" gives 1000, null or a missing key gives
// none, and a bare 1000 fails as an invalid type expecting a string-encoded u64.
Field run_time_field(std::optional<std::uint64_t>& into) {
    return json::field("runTime", Presence::Optional, into, json::deserialize_option_u64_from_javascript);
}

// Each path becomes its own SharedString; any non-string, null included, fails with "expected a
// UTF-8 path string", and a missing key fails as a missing field.
Field path_field(std::string_view key, SharedString& into) {
    return json::field(key, Presence::Required, into, [](const RawValue& raw) -> Result<SharedString> {
        const json::Value v = raw.shallow();
        if (!v.is_string()) return fail(json::invalid_type(v, "a UTF-8 path string"));
        return make_shared_string(v.as_string());
    });
}

// The request may come as an object or as an array, as read_record allows; pattern is required,
// and guiMode keeps its default of false when absent.
Result<SimulationRequest> read_simulation_request(const RawValue& v) {
    return json::read_struct<SimulationRequest>(v, "struct SimulationRequest", [](SimulationRequest& r) {
        return std::array{
            json::field("pattern", Presence::Required, r.pattern,
                        [](const RawValue& x) { return json::read_string(x, "a string"); }),
            json::field("guiMode", Presence::Optional, r.gui_mode,
                        [](const RawValue& x) { return json::read_bool(x, "a boolean"); }),
        };
    });
}

// The list is required but may be empty; the first bad element ends the read with that element's
// error.
Field simulations_field(std::vector<SimulationRequest>& into) {
    return json::field("simulations", Presence::Required, into, [](const RawValue& v) {
        return json::read_vec<SimulationRequest>(v, read_simulation_request, "a sequence");
    });
}

// The Field readers of each kind, in declaration order.
using StartSimulation = Msg::StartSimulation;
using StopSimulation = Msg::StopSimulation;
using PauseSimulation = Msg::PauseSimulation;
using ResumeSimulation = Msg::ResumeSimulation;
using ListTestbenches = Msg::ListTestbenches;
using CompileTestbenches = Msg::CompileTestbenches;
using SimulateTestbenches = Msg::SimulateTestbenches;
using ClearTestbenchConfig = Msg::ClearTestbenchConfig;
using GetMarkerPosition = Msg::GetMarkerPosition;
using GetReports = Msg::GetReports;

// Each fields_of returns Field readers bound by reference to the members of k, so they must be
// used only while k lives; read_variant calls the overload for the kind the tag chose.
auto fields_of(StartSimulation& k) {
    return std::array{simulation_id_field(k.simulation_id), run_time_field(k.run_time)};
}
auto fields_of(StopSimulation& k) { return std::array{simulation_id_field(k.simulation_id)}; }
auto fields_of(PauseSimulation& k) { return std::array{simulation_id_field(k.simulation_id)}; }
auto fields_of(ResumeSimulation& k) {
    return std::array{simulation_id_field(k.simulation_id), run_time_field(k.run_time)};
}
auto fields_of(ListTestbenches& k) {
    return std::array{path_field("workspaceRoot", k.workspace_root), path_field("configPath", k.config_path)};
}
auto fields_of(CompileTestbenches& k) {
    return std::array{path_field("workspaceRoot", k.workspace_root), path_field("configPath", k.config_path)};
}
auto fields_of(SimulateTestbenches& k) {
    return std::array{path_field("workspaceRoot", k.workspace_root), path_field("configPath", k.config_path),
                      simulations_field(k.simulations)};
}
auto fields_of(ClearTestbenchConfig& k) { return std::array{path_field("workspaceRoot", k.workspace_root)}; }
auto fields_of(GetMarkerPosition& k) { return std::array{simulation_id_field(k.simulation_id)}; }
auto fields_of(GetReports& k) { return std::array{simulation_id_field(k.simulation_id)}; }

// Text after the request is a reading error of the envelope, found before
// any field is read.
constexpr json::TaggedEnum kShape{"ControlMessageToQuarrow", Msg::kTags, Msg::kVariantNames,
                                  json::TrailingCheck::BeforeFields};

}  // namespace

// read_tagged_text finds the tag and picks the alternative, then read_variant fills that
// alternative through fields_of; the generic lambda needs a fields_of overload for every
// alternative in Variant, or this does not compile.
Result<ControlMessageToQuarrow> ControlMessageToQuarrow::deserialize(std::string_view text) {
    return json::read_tagged_text<Msg>(text, kShape, [](const json::TaggedBody& body) {
        return body.read_variant<Msg, Variant>([](auto& kind) { return fields_of(kind); });
    });
}

namespace {

// Prints an optional in the debug form Some(1000) or None.
void append_optional_u64(std::string& out, const std::optional<std::uint64_t>& v) {
    if (v) {
        fmt::format_to(std::back_inserter(out), "Some({})", *v);
    } else {
        out += "None";
    }
}

// A null path prints as "", the same as an empty path, so the debug text cannot tell the two
// apart.
void append_path(std::string& out, const SharedString& s) {
    json::append_debug_string(out, s ? std::string_view(*s) : std::string_view());
}

// Two nulls are equal, a null and any string are not, and otherwise content decides, so two
// separately made SharedStrings with equal text compare equal.
bool same_text(const SharedString& a, const SharedString& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

}  // namespace

std::string ControlMessageToQuarrow::debug() const {
    std::string out(variant_name());
    out += " { ";
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            // Kinds are split on simulation_id; every kind without it has workspace_root, which
            // the else branch relies on.
            if constexpr (requires { k.simulation_id; }) {
                fmt::format_to(std::back_inserter(out), "simulation_id: SimulationId({})", k.simulation_id);
                // Only StartSimulation and ResumeSimulation carry run_time, e.g. "StartSimulation
                // { simulation_id: SimulationId(7), run_time: None }".
                if constexpr (requires { k.run_time; }) {
                    out += ", run_time: ";
                    append_optional_u64(out, k.run_time);
                }
            } else {
                out += "workspace_root: ";
                append_path(out, k.workspace_root);
                if constexpr (requires { k.config_path; }) {
                    out += ", config_path: ";
                    append_path(out, k.config_path);
                }
                if constexpr (std::is_same_v<K, SimulateTestbenches>) {
                    out += ", simulations: [";
                    // Elements are joined with ", ", and an empty list prints "simulations: []".
                    for (std::size_t i = 0; i < k.simulations.size(); ++i) {
                        if (i > 0) out += ", ";
                        out += "SimulationRequest { pattern: ";
                        json::append_debug_string(out, k.simulations[i].pattern);
                        out += k.simulations[i].gui_mode ? ", gui_mode: true }" : ", gui_mode: false }";
                    }
                    out += ']';
                }
            }
        },
        v);
    out += " }";
    return out;
}

bool operator==(const ControlMessageToQuarrow& a, const ControlMessageToQuarrow& b) {
    // Different kinds are unequal at once; past this check both hold the same alternative, so
    // std::get<K> on b cannot throw.
    if (a.v.index() != b.v.index()) return false;
    return std::visit(
        [&](const auto& x) {
            using K = std::decay_t<decltype(x)>;
            const K& y = std::get<K>(b.v);
            bool eq = true;
            // Only the fields a kind declares are compared, so a kind holding just simulation_id
            // compares on that alone.
            if constexpr (requires { x.simulation_id; }) eq = eq && x.simulation_id == y.simulation_id;
            if constexpr (requires { x.run_time; }) eq = eq && x.run_time == y.run_time;
            if constexpr (requires { x.workspace_root; })
                eq = eq && same_text(x.workspace_root, y.workspace_root);
            if constexpr (requires { x.config_path; }) eq = eq && same_text(x.config_path, y.config_path);
            if constexpr (requires { x.simulations; }) eq = eq && x.simulations == y.simulations;
            return eq;
        },
        a.v);
}

}  // namespace quarrow::control::protocol
