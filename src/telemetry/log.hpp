// Structured, levelled log events: a level, a target (the module path below
// "quarrow"), a message and named fields. One process-wide filter decides which
// events are built at all; installed sinks write them (console or OTLP).
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quarrow::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level) noexcept;  // "ERROR", "WARN", …

struct Field {
    std::string_view name;
    std::string value;
};

// A field from anything fmt can format ("{}").
template <typename T>
Field f(std::string_view name, const T& value) {
    return Field{name, fmt::format("{}", value)};
}
inline Field f(std::string_view name, std::string value) { return Field{name, std::move(value)}; }
inline Field f(std::string_view name, std::string_view value) { return Field{name, std::string(value)}; }
inline Field f(std::string_view name, const char* value) { return Field{name, std::string(value)}; }

// A client id (its peer's TCP port) as the "client_id" field shows it: four
// lowercase hexadecimal digits ("0050").
std::string client_id_hex(std::uint16_t id);

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
    std::chrono::system_clock::time_point time;
};

// One directive: a target prefix (empty for all) and the most verbose level let through.
struct Directive {
    std::string target;
    Level level;
};

// A list of directives. The directive with the longest target that is a
// module-path prefix of the event's target decides; the default WARN applies otherwise.
class Filter {
public:
    Filter();  // only the default directive WARN

    // Parses comma-separated directives; items that do not parse are skipped
    // and a one-line notice for each is appended to `notices`.
    void add_directives(std::string_view text, std::vector<std::string>* notices);
    // Parses the whole text as exactly one directive; false when it does not parse.
    bool add_single_directive(std::string_view text);
    void add(Directive d);

    Level level_for(std::string_view target) const noexcept;
    Level most_verbose() const noexcept;
    const std::vector<Directive>& directives() const noexcept { return directives_; }

    static std::optional<Directive> parse_directive(std::string_view text);

private:
    std::vector<Directive> directives_;  // sorted by target length, longest first
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
    virtual void flush() {}
};

// Readable lines on standard error (or any FILE*): timestamp, level, target,
// message and fields, with colour codes when asked.
std::unique_ptr<Sink> make_console_sink(bool colour, std::FILE* out = stderr);

// Formats one console line without the trailing line end (used by the console sink and tests).
std::string format_console_line(const Record& record, bool colour);

// Installs the process-wide filter and sinks. Later calls replace them (tests use this).
void install(Filter filter, std::vector<std::unique_ptr<Sink>> sinks);
void flush();

bool enabled(Level level, std::string_view target) noexcept;
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

}  // namespace quarrow::log

// QLOG(Level, target, message, fields...): builds the fields only when the event passes the filter.
#define QLOG(level_, target_, message_, ...)                                                       \
    do {                                                                                           \
        if (::quarrow::log::enabled(::quarrow::log::Level::level_, target_))                       \
            ::quarrow::log::emit(::quarrow::log::Level::level_, target_, message_, {__VA_ARGS__}); \
    } while (0)
#define QLOG_ERROR(target_, message_, ...) QLOG(Error, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_WARN(target_, message_, ...) QLOG(Warn, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_INFO(target_, message_, ...) QLOG(Info, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_DEBUG(target_, message_, ...) QLOG(Debug, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_TRACE(target_, message_, ...) QLOG(Trace, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
