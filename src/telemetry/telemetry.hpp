// Installs the process-wide log configuration from the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "telemetry/log.hpp"

namespace quarrow::telemetry {

struct Environment {
    std::optional<std::string> log_level;  // NUBRA_QUARROW_LOG_LEVEL
    std::optional<std::string> log_otlp;   // NUBRA_QUARROW_LOG_OTLP
    std::optional<std::string> no_color;   // NO_COLOR
    static Environment from_process();
};

// The filter of NUBRA_QUARROW_LOG_LEVEL: default WARN, items that do not parse are
// skipped with a notice each.
log::Filter build_filter(const std::optional<std::string>& level, std::vector<std::string>* notices);

// Colour codes are on unless NO_COLOR is set to a non-empty text.
bool colour_enabled(const std::optional<std::string>& no_color);

// The OTLP exporter lives in its own library (it needs gRPC); the program plugs it
// in here before calling init().
struct OtlpBackend {
    Result<void> (*install)(log::Filter filter, std::string_view directive) = nullptr;
    void (*shutdown)() = nullptr;
};
void set_otlp_backend(OtlpBackend backend);

// Installs console or OTLP output; the second call in a process replaces the first.
void init();
void init(const Environment& env);

// Sends what is still queued for export, waiting at most about a second in
// all (the OTLP backend's budget), then flushes the console.
void shutdown();

}  // namespace quarrow::telemetry
