/*
 * Implements the process-wide levelled log: directive parsing and matching for Filter, a console
 * sink that writes escaped and optionally coloured lines, and the installed state that enabled and
 * emit consult. install builds a State holding a Filter, that filter's most verbose level and the
 * sinks, publishes it through an atomic pointer, and keeps every replaced State alive in a retired
 * list. enabled first compares against a cached global maximum level, then asks the current filter
 * for the target's level; emit does no filtering of its own and hands one Record to each sink in
 * turn. Nothing is logged until install has run, since both enabled and emit return early without
 * a state.
 */
#include "telemetry/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace quarrow::log {

// Off and any value outside the enum fall through to "OFF".
std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        case Level::Off:
            break;
    }
    return "OFF";
}

namespace {

// Matching ignores case, and the digits 0 to 5 stand for the levels in enum order, so "3", "INFO"
// and "info" all give Info. Anything else, including surrounding blanks, gives nullopt.
std::optional<Level> parse_level(std::string_view text) {
    std::string lower;
    for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "off" || lower == "0") return Level::Off;
    if (lower == "error" || lower == "1") return Level::Error;
    if (lower == "warn" || lower == "2") return Level::Warn;
    if (lower == "info" || lower == "3") return Level::Info;
    if (lower == "debug" || lower == "4") return Level::Debug;
    if (lower == "trace" || lower == "5") return Level::Trace;
    return std::nullopt;
}

// Rejects empty targets and the characters that have a meaning in directive text or in the console
// line format, so a target cannot be confused with a list separator or an `=`.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isspace(u) || c == '=' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}' ||
            c == '"')
            return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Whether `prefix` names `target` or one of the modules above it.
bool target_matches(std::string_view prefix, std::string_view target) {
    // An empty prefix is the default directive and matches every target.
    if (prefix.empty()) return true;
    if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
    // A prefix counts only at a `::` boundary: prefix "net" matches "net" and "net::tcp" but not
    // "network".
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

}  // namespace

// Every filter starts with the empty-target directive, and add can only change its level, never
// remove it.
Filter::Filter() { directives_.push_back(Directive{"", Level::Warn}); }

// Three forms are accepted: a bare level sets the default ("info" gives {"", Info}); a bare target
// enables everything under it ("net" gives {"net", Trace}); "target=level" gives both. A bare word
// is tried as a level first, so a target spelled like a level cannot be named without `=`. "=info"
// fails because the empty target is rejected.
std::optional<Directive> Filter::parse_directive(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    auto eq = text.find('=');
    if (eq == std::string_view::npos) {
        if (auto level = parse_level(text)) return Directive{"", *level};
        if (valid_target(text)) return Directive{std::string(text), Level::Trace};
        return std::nullopt;
    }
    auto target = text.substr(0, eq);
    auto level = parse_level(text.substr(eq + 1));
    if (!level || !valid_target(target)) return std::nullopt;
    return Directive{std::string(target), *level};
}

void Filter::add(Directive d) {
    // A later directive for the same target replaces the earlier one.
    auto same = std::find_if(directives_.begin(), directives_.end(),
                             [&](const Directive& x) { return x.target == d.target; });
    if (same != directives_.end()) {
        same->level = d.level;
    } else {
        // The directive is moved in only when no directive already has its target, so targets stay
        // unique.
        directives_.push_back(std::move(d));
    }
    // Longest targets first means the first match in level_for is the most specific one, and the
    // empty default always sorts last.
    std::stable_sort(directives_.begin(), directives_.end(), [](const Directive& a, const Directive& b) {
        return a.target.size() > b.target.size();
    });
}

// Each comma-separated item is handled on its own, so one bad item does not stop the rest.
// Example: "warn, net=debug,,a b" sets the default to Warn and net to Debug, skips the empty item
// silently, and reports `a b` when notices is not null.
void Filter::add_directives(std::string_view text, std::vector<std::string>* notices) {
    while (true) {
        auto comma = text.find(',');
        auto item = text.substr(0, comma);
        if (!trim(item).empty()) {
            if (auto d = parse_directive(item)) {
                add(std::move(*d));
            } else if (notices) {
                notices->push_back(fmt::format("ignoring `{}`: invalid filter directive", trim(item)));
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
}

// Commas are not split here: "a=info,b" fails because "info,b" is no level.
bool Filter::add_single_directive(std::string_view text) {
    auto d = parse_directive(text);
    if (!d) return false;
    add(std::move(*d));
    return true;
}

// Directives are scanned longest target first, so the first match is the most specific. Example:
// with "net=debug" and the default Warn, target "net::tcp" gets Debug and "disk" gets Warn.
Level Filter::level_for(std::string_view target) const noexcept {
    for (const auto& d : directives_) {
        if (target_matches(d.target, target)) return d.level;
    }
    // Reached only if no directive matches; the empty-target directive from the constructor
    // matches every target.
    return Level::Off;
}

// Relies on the enum order Off < Error < … < Trace; install caches this value as the fast upper
// bound that enabled checks first.
Level Filter::most_verbose() const noexcept {
    Level best = Level::Off;
    for (const auto& d : directives_) best = std::max(best, d.level);
    return best;
}

// ---------------------------------------------------------------------------

namespace {

// Formats UTC with microseconds, e.g. 1.5 s after the epoch gives "1970-01-01T00:00:01.500000Z";
// gmtime_r is the POSIX reentrant form, so threads do not share a static tm.
std::string timestamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto since = t.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    auto micros = duration_cast<microseconds>(since - secs).count();
    std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// One terminal colour code per level; Off yields an empty string.
std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[35m";
        case Level::Off:
            break;
    }
    return "";
}

class ConsoleSink final : public Sink {
public:
    ConsoleSink(bool colour, std::FILE* out) : colour_(colour), out_(out) {}
    void write(const Record& record) override {
        // The line is built before the lock is taken, so only the write and the flush are
        // serialised. This keeps lines from different threads from interleaving.
        std::string line = format_console_line(record, colour_);
        line.push_back('\n');
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), out_);
        // Flushing after every line means that output already written survives a crash.
        std::fflush(out_);
    }
    void flush() override {
        std::lock_guard lock(mutex_);
        std::fflush(out_);
    }

private:
    bool colour_;
    std::FILE* out_;
    std::mutex mutex_;
};

// One installed configuration; max_level repeats filter.most_verbose() so that it need not be
// recomputed.
struct State {
    Filter filter;
    Level max_level;
    std::vector<std::unique_ptr<Sink>> sinks;
};

// Points at the current State; readers load it without a lock, so a State must never be freed
// while readers may still hold it.
std::atomic<State*> g_state{nullptr};
// Replaced states stay alive (another thread may still write through one) but
// stay reachable, so leak checkers do not report them.
std::mutex g_retired_mutex;
// A function-local static, so the list exists as soon as install first needs it.
std::vector<std::unique_ptr<State>>& retired_states() {
    static std::vector<std::unique_ptr<State>> retired;
    return retired;
}
// Checked with a relaxed load before g_state is touched, so most disabled events cost one atomic
// read.
std::atomic<Level> g_max_level{Level::Off};

}  // namespace

namespace {

// Appends `text` with its control characters escaped (\n, \r, \t, \0, else
// \u{1b}; C1 controls in UTF-8 too), so that a text from a client or a
// simulator can neither start a line of its own nor drive the terminal.
void append_escaped(std::string& out, std::string_view text) {
    // Start of the pending stretch of plain bytes, which is copied in one append when an escape is
    // needed or at the end.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A C1 control is the UTF-8 pair 0xC2 followed by 0x80–0x9F; a 0xC2 as the last byte is
        // not one and is copied as it is.
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c >= 0x20 && c != 0x7F && !c1) continue;
        out.append(text.data() + run, i - run);
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default: {
                const unsigned code = c1 ? static_cast<unsigned char>(text[++i]) : c;
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code);
            }
        }
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
}

}  // namespace

std::string client_id_hex(std::uint16_t id) { return fmt::format("{:04x}", id); }

std::string format_console_line(const Record& record, bool colour) {
    std::string out;
    out.reserve(128);
    auto ts = timestamp(record.time);
    // In both forms the level is right-aligned to five characters, so "INFO" gets one leading
    // blank and the columns line up. Field names are written as they are; only values are escaped.
    auto level = level_name(record.level);
    // The message and the field values are escaped: many carry texts that
    // peers sent (refused requests, error texts, names).
    if (colour) {
        fmt::format_to(std::back_inserter(out), "\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m ", ts,
                       level_colour(record.level), level, record.target);
        append_escaped(out, record.message);
        for (const auto& f : record.fields) {
            fmt::format_to(std::back_inserter(out), " \x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m", f.name);
            append_escaped(out, f.value);
        }
    } else {
        fmt::format_to(std::back_inserter(out), "{} {:>5} {}: ", ts, level, record.target);
        append_escaped(out, record.message);
        for (const auto& f : record.fields) {
            fmt::format_to(std::back_inserter(out), " {}=", f.name);
            append_escaped(out, f.value);
        }
    }
    return out;
}

std::unique_ptr<Sink> make_console_sink(bool colour, std::FILE* out) {
    return std::make_unique<ConsoleSink>(colour, out);
}

void install(Filter filter, std::vector<std::unique_ptr<Sink>> sinks) {
    // The State is complete before it is published, so a reader that loads the new pointer never
    // sees it half-built.
    auto* state = new State{std::move(filter), Level::Off, std::move(sinks)};
    state->max_level = state->filter.most_verbose();
    // The old state is retired rather than deleted, because emit or flush on another thread may
    // still be using it.
    State* old = g_state.exchange(state, std::memory_order_acq_rel);
    if (old) {
        std::lock_guard lock(g_retired_mutex);
        retired_states().emplace_back(old);
    }
    // The cached maximum is updated after the new state is published.
    g_max_level.store(state->max_level, std::memory_order_release);
}

void flush() {
    if (auto* state = g_state.load(std::memory_order_acquire)) {
        for (auto& s : state->sinks) s->flush();
    }
}

bool enabled(Level level, std::string_view target) noexcept {
    if (level > g_max_level.load(std::memory_order_relaxed)) return false;
    auto* state = g_state.load(std::memory_order_acquire);
    // Returning false with no state or no sinks lets QLOG skip building the fields.
    if (!state || state->sinks.empty()) return false;
    return level <= state->filter.level_for(target);
}

// Does not consult the filter: callers go through enabled first, as QLOG does. The Record only
// borrows the caller's views and span, so it is valid only during the write calls.
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    auto* state = g_state.load(std::memory_order_acquire);
    if (!state) return;
    Record record{level, target, message, fields, std::chrono::system_clock::now()};
    for (auto& s : state->sinks) s->write(record);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    // Wraps the braced field list from QLOG as a span over the list's own storage.
    emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace quarrow::log
