// The process-wide log set-up from the environment, and the flush at exit.
#include "telemetry/telemetry.hpp"

#include <cstdio>
#include <cstdlib>

namespace quarrow::telemetry {

namespace {
OtlpBackend g_otlp;

std::optional<std::string> env(const char* name) {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

// Environment values must be valid UTF-8 to count as set.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += n;
    }
    return true;
}
}  // namespace

Environment Environment::from_process() {
    return Environment{env("NUBRA_QUARROW_LOG_LEVEL"), env("NUBRA_QUARROW_LOG_OTLP"), env("NO_COLOR")};
}

log::Filter build_filter(const std::optional<std::string>& level, std::vector<std::string>* notices) {
    log::Filter filter;
    if (level && valid_utf8(*level)) filter.add_directives(*level, notices);
    return filter;
}

bool colour_enabled(const std::optional<std::string>& no_color) {
    return !(no_color && !no_color->empty() && valid_utf8(*no_color));
}

void set_otlp_backend(OtlpBackend backend) { g_otlp = backend; }

void init() { init(Environment::from_process()); }

void init(const Environment& e) {
    std::vector<std::string> notices;
    log::Filter filter = build_filter(e.log_level, &notices);
    for (const auto& n : notices) std::fprintf(stderr, "%s\n", n.c_str());

    if (e.log_otlp && valid_utf8(*e.log_otlp)) {
        // OTLP export replaces the console: nothing of the log reaches standard error.
        if (!g_otlp.install) {
            filter.add_single_directive(*e.log_otlp);
            log::install(std::move(filter), {});
            return;
        }
        if (auto r = g_otlp.install(std::move(filter), *e.log_otlp); !r.ok()) {
            std::string text = r.error().message();
            for (std::size_t i = 1; i < r.error().chain().size(); ++i) text += ": " + r.error().chain()[i];
            std::fprintf(stderr, "%s\n", text.c_str());
            std::exit(101);
        }
        return;
    }

    std::vector<std::unique_ptr<log::Sink>> sinks;
    sinks.push_back(log::make_console_sink(colour_enabled(e.no_color)));
    log::install(std::move(filter), std::move(sinks));
}

void shutdown() {
    // One bounded wait: the OTLP shutdown sends what its queues hold within
    // its own budget and stops them. Flushing the log first would wait a
    // second time on a collector that does not answer; after the shutdown,
    // the log's flush only reaches the console.
    if (g_otlp.shutdown) g_otlp.shutdown();
    log::flush();
}

}  // namespace quarrow::telemetry
