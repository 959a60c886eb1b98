/*
 * Turns each outgoing control message into one compact JSON object through json::Writer. serialize
 * writes "kind" from tag(), then "simulationId" for kinds that carry one, then the kind's own keys
 * in a fixed order. Nested records (reports, diagnostics, ranges, testcases, markers) are written
 * by the write_json overloads. Report severities are checked before anything is appended, so a
 * failure leaves the caller's buffer as it was; to_json wraps serialize for tests and logs.
 */
#include "control/protocol/from_quarrow.hpp"

#include "json/json.hpp"

namespace quarrow::control::protocol::from_quarrow {

namespace {

using json::Writer;

// A null shared string is written as the empty JSON string "", so workspaceRoot and configPath are
// always present as strings.
void write_shared(Writer& w, const SharedString& s) {
    w.string(s ? std::string_view(*s) : std::string_view());
}

// Written as a JSON array even when the list is empty, so "diagnostics" is always an array.
void write_diagnostics(Writer& w, const std::vector<Diagnostic>& ds) {
    w.begin_array();
    for (const Diagnostic& d : ds) write_json(w, d);
    w.end_array();
}

}  // namespace

const char* severity_text(Severity s) noexcept {
    switch (s) {
        case Severity::Note:
            return "note";
        case Severity::Warning:
            return "warning";
        case Severity::Error:
            return "error";
        case Severity::Failure:
            return "failure";
    }
    // Reached only for a code outside the four enumerators, e.g. a raw value cast into Severity;
    // callers test for nullptr instead of trusting the enum.
    return nullptr;
}

void write_json(Writer& w, const Report& r) {
    w.begin_object();
    w.key("time");
    tavrin::write_json(w, r.time);
    w.key("message").string(r.message);
    w.key("severity");
    // Inside serialize this branch never writes null, because serialize refuses such reports
    // first; a writer calling write_json directly can still emit "severity":null.
    if (const char* s = severity_text(r.severity)) {
        w.string(s);
    } else {
        w.null();
    }
    w.key("file").string(r.file);
    w.key("line").u64(r.line);
    w.key("column").u64(r.column);
    w.end_object();
}

void write_json(Writer& w, const DiagnosticRange& r) {
    w.begin_object();
    w.key("startLine").u64(r.start_line);
    w.key("startColumn").u64(r.start_column);
    w.key("endLine").u64(r.end_line);
    w.key("endColumn").u64(r.end_column);
    w.end_object();
}

void write_json(Writer& w, const Diagnostic& d) {
    w.begin_object();
    w.key("message").string(d.message);
    // Absent optionals leave out the key entirely rather than writing null, unlike "marker" in
    // gotMarkerPosition.
    if (d.file_path) w.key("filePath").string(*d.file_path);
    if (d.range) {
        w.key("range");
        write_json(w, *d.range);
    }
    w.end_object();
}

void write_json(Writer& w, const TestcaseInfo& t) {
    w.begin_object();
    w.key("name").string(t.name);
    w.key("fileName").string(t.file_name);
    w.end_object();
}

void write_json(Writer& w, const MarkerPosition& m) {
    w.begin_object();
    w.key("logical");
    tavrin::write_json(w, m.logical);
    w.key("name").string(m.name);
    w.end_object();
}

Result<void> ControlMessageFromQuarrow::serialize(std::string& out) const {
    using Msg = ControlMessageFromQuarrow;
    // The check runs before the Writer touches out, since a partly appended object cannot be taken
    // back; e.g. a report with severity code 5 returns "invalid report severity code 5" and out
    // keeps only its earlier bytes.
    if (const auto* r = std::get_if<GotReports>(&v)) {
        for (const Report& report : r->reports) {
            if (!severity_text(report.severity))
                return failf("invalid report severity code {}", static_cast<unsigned>(report.severity));
        }
    }
    Writer w(out);
    w.begin_object();
    // tag() indexes kTags by the variant's alternative index, so the tag table must stay in the
    // same order as the variant's alternatives.
    w.key("kind").string(tag());
    std::visit(
        [&](const auto& m) {
            using K = std::decay_t<decltype(m)>;
            // Every kind with a simulation_id field gets "simulationId" right after "kind", as a
            // JSON number; SimulationPaused, SimulationResumed and SimulationStopped write nothing
            // more.
            if constexpr (requires { m.simulation_id; }) w.key("simulationId").u64(m.simulation_id);
            if constexpr (std::is_same_v<K, Msg::GotDesignHierarchy>) {
                if (m.name) w.key("name").string(*m.name);
                // f64 writes null for a non-finite start time.
                w.key("startTime").f64(m.start_time);
                w.key("rootModules");
                tavrin::write_json(w, m.root_modules);
            } else if constexpr (std::is_same_v<K, Msg::SimulationStarted>) {
                if (m.simulator_output_path) w.key("simulatorOutputPath").string(*m.simulator_output_path);
            } else if constexpr (std::is_same_v<K, Msg::TestcaseList>) {
                w.key("workspaceRoot");
                write_shared(w, m.workspace_root);
                w.key("testcaseList").begin_array();
                for (const TestcaseInfo& t : m.testcase_list) write_json(w, t);
                w.end_array();
            } else if constexpr (std::is_same_v<K, Msg::WorkspaceDiagnostics>) {
                w.key("workspaceRoot");
                write_shared(w, m.workspace_root);
                w.key("configPath");
                write_shared(w, m.config_path);
                w.key("diagnostics");
                write_diagnostics(w, m.diagnostics);
            } else if constexpr (std::is_same_v<K, Msg::TestbenchCompileFinished>) {
                w.key("workspaceRoot");
                write_shared(w, m.workspace_root);
                w.key("configPath");
                write_shared(w, m.config_path);
                w.key("success").boolean(m.success);
                w.key("diagnostics");
                write_diagnostics(w, m.diagnostics);
                // "simulationPatterns" is left out when unset, while a present empty list is
                // written as [].
                if (m.simulation_patterns) {
                    w.key("simulationPatterns").begin_array();
                    for (const std::string& p : *m.simulation_patterns) w.string(p);
                    w.end_array();
                }
            } else if constexpr (std::is_same_v<K, Msg::GotMarkerPosition>) {
                w.key("marker");
                // The "marker" key is always written, holding null when there is no marker.
                if (m.marker) {
                    write_json(w, *m.marker);
                } else {
                    w.null();
                }
            } else if constexpr (std::is_same_v<K, Msg::GotReports>) {
                w.key("reports").begin_array();
                for (const Report& r : m.reports) write_json(w, r);
                w.end_array();
            }
        },
        v);
    w.end_object();
    return {};
}

std::string ControlMessageFromQuarrow::to_json() const {
    std::string out;
    // Any failure gives an empty string rather than a partial object, so an empty result is the
    // only sign of failure.
    if (!serialize(out).ok()) out.clear();
    return out;
}

}  // namespace quarrow::control::protocol::from_quarrow
