/*
 * Encodes and decodes the binary messages exchanged with the simulator, and renders them as
 * readable debug text. Each message begins with a varint tag equal to its variant index, followed
 * by its fields as varints and strings through the wire Reader and Writer. decode_into reuses the
 * storage of the variant it writes into, so a caller decoding batch after batch into one object
 * keeps its event and element vectors. Decoding stops at the first failure the Reader records, and
 * the error carries its byte offset.
 */
#include "tavrin/src/codec.hpp"

#include "json/json.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tavrin/src/hierarchy_wire.hpp"

namespace tavrin {

namespace wire {

std::string_view to_string(DecodeErrorKind kind) noexcept {
    switch (kind) {
        case DecodeErrorKind::EndOfInput:
            return "unexpected end of input";
        case DecodeErrorKind::BadVarint:
            return "bad varint";
        case DecodeErrorKind::BadUtf8:
            return "string is not valid UTF-8";
        case DecodeErrorKind::BadOption:
            return "bad option byte";
        case DecodeErrorKind::InvalidValue:
            return "invalid value";
        case DecodeErrorKind::TooDeep:
            return "nesting too deep";
    }
    // Reached only for a value outside the enum's named kinds.
    return "decode error";
}

std::string DecodeError::message() const {
    // With no detail the colon is left out, as in "bad varint at byte 12".
    if (what.empty()) return fmt::format("{} at byte {}", to_string(kind), offset);
    return fmt::format("{} at byte {}: {}", to_string(kind), offset, what);
}

bool is_valid_utf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Eight ASCII bytes at a time: the common case for names and messages.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            // A set high bit in any of the eight bytes ends the fast run. The byte-wise checks
            // below then start at that word, which may still begin with ASCII bytes.
            if (word & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t left = static_cast<std::size_t>(end - p);
        // The lead bytes 0xC0 and 0xC1 fall to the final else, since they could only start
        // overlong two-byte forms.
        if (c >= 0xC2 && c <= 0xDF) {
            if (left < 2 || (p[1] & 0xC0) != 0x80) return false;
            p += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
            // After E0 the second byte must be at least A0; a lower one encodes a code point below
            // U+0800, which fits in two bytes.
            if (c == 0xE0 && p[1] < 0xA0) return false;  // overlong
            // ED followed by A0 to BF would encode U+D800 to U+DFFF, the UTF-16 surrogate range.
            if (c == 0xED && p[1] > 0x9F) return false;  // surrogates
            p += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
                return false;
            if (c == 0xF0 && p[1] < 0x90) return false;  // overlong
            if (c == 0xF4 && p[1] > 0x8F) return false;  // beyond U+10FFFF
            p += 4;
        } else {
            // The leftovers are invalid as lead bytes: a continuation byte (80 to BF), C0, C1, or
            // F5 to FF.
            return false;
        }
    }
    return true;
}

}  // namespace wire

namespace {

using namespace from_simulator;
using wire::DecodeErrorKind;
using wire::Reader;
using wire::Writer;

bool read_time(Reader& r, LogicalTime& t, const char* what) {
    // Physical time comes before delta, the same order write_time uses.
    return r.varint64(t.physical, what) && r.varint64(t.delta, what);
}

bool read_element_id(Reader& r, SignalElementId& id) {
    std::size_t at = r.offset();
    if (!r.varint32(id.signal, "signal id")) return false;
    // Signal id 0 is refused, and the error points at the byte where that id began.
    if (id.signal == 0) return r.fail(DecodeErrorKind::InvalidValue, at, "signal id 0");
    return r.varint32(id.element, "element index");
}

// The hot path: a batch may hold millions of events.
bool read_events_update(Reader& r, EventsUpdate& u) {
    if (!read_time(r, u.time_range.start, "time range") || !read_time(r, u.time_range.end, "time range"))
        return false;
    std::size_t signal_count = 0;
    if (!r.count(signal_count, "signal list")) return false;
    u.signals.clear();
    u.events.clear();
    u.reports.clear();
    // A signal entry takes at least 3 bytes: signal, element, event count.
    u.signals.reserve(r.capacity_for(signal_count, 3));
    for (std::size_t i = 0; i < signal_count; ++i) {
        SignalEvents s;
        if (!read_element_id(r, s.element_id)) return false;
        std::size_t n = 0;
        if (!r.count(n, "event list")) return false;
        // A signal's events live in the shared u.events; each SignalEvents keeps only its start
        // index and, once all of them are read, its count.
        s.first = u.events.size();
        // An event takes at least 3 bytes: physical, delta, value.
        if (n <= r.capacity_for(n, 3)) {
            // The common case: the bytes can hold the whole list, so size it at once.
            const std::size_t need = s.first + n;
            // Reserving at least twice the old capacity keeps growth amortised across many
            // signals, instead of reallocating to each signal's exact need.
            if (need > u.events.capacity()) u.events.reserve(std::max(need, 2 * u.events.capacity()));
            // The slots are sized first and then filled in place, so the hot loop below does no
            // push_back bookkeeping.
            u.events.resize(need);
            Event* e = u.events.data() + s.first;
            for (std::size_t k = 0; k < n; ++k) {
                if (!r.varint64(e[k].time.physical, "event time") ||
                    !r.varint64(e[k].time.delta, "event time") || !r.varint64(e[k].value, "event value"))
                    return false;
            }
        } else {
            // A list longer than the input: read until the bytes run out.
            for (std::size_t k = 0; k < n; ++k) {
                Event e;
                if (!r.varint64(e.time.physical, "event time") || !r.varint64(e.time.delta, "event time") ||
                    !r.varint64(e.value, "event value"))
                    return false;
                u.events.push_back(e);
            }
        }
        // The count is set only after all n events were read, so a signal that fails midway is
        // never pushed.
        s.count = n;
        u.signals.push_back(s);
    }
    std::size_t report_count = 0;
    if (!r.count(report_count, "report list")) return false;
    // A report takes at least 7 bytes: two times, two string lengths, severity, line, column.
    u.reports.reserve(r.capacity_for(report_count, 7));
    for (std::size_t i = 0; i < report_count; ++i) {
        Report& rep = u.reports.emplace_back();
        std::uint32_t severity = 0;
        // The field order (time, message, severity, file, line, column) must match what
        // write_events_update writes.
        if (!read_time(r, rep.time, "report time") || !r.string(rep.message, "report message") ||
            !r.tag(severity, 4, "severity") || !r.string(rep.file, "report file") ||
            !r.varint32(rep.line, "report line") || !r.varint32(rep.column, "report column"))
            return false;
        // Severity was read with a bound of 4, the number of kinds severity_name names.
        rep.severity = static_cast<Severity>(severity);
    }
    return true;
}

void write_time(Writer& w, LogicalTime t) {
    w.varint(t.physical);
    w.varint(t.delta);
}

void write_events_update(Writer& w, const EventsUpdate& u) {
    // Room for typical events (a time of up to 8 bytes, a delta and a value of one each).
    w.bytes().reserve(w.bytes().size() + 16 + u.signals.size() * 12 + u.events.size() * 10);
    write_time(w, u.time_range.start);
    write_time(w, u.time_range.end);
    w.varint(u.signals.size());
    for (const SignalEvents& s : u.signals) {
        w.varint(s.element_id.signal);
        w.varint(s.element_id.element);
        auto events = u.events_of(s);
        w.varint(events.size());
        // The events are the bulk of a batch: written in one run.
        std::uint8_t* p = w.room(events.size() * 3 * wire::max_varint_bytes);
        for (const Event& e : events) {
            p = wire::put_varint(p, e.time.physical);
            p = wire::put_varint(p, e.time.delta);
            p = wire::put_varint(p, e.value);
        }
        w.commit(p);
    }
    w.varint(u.reports.size());
    for (const Report& rep : u.reports) {
        write_time(w, rep.time);
        w.string(rep.message);
        // Severity goes out as the varint of its small integer value, which the decoder reads back
        // as a tag below 4.
        w.varint(static_cast<std::uint8_t>(rep.severity));
        w.string(rep.file);
        w.varint(rep.line);
        w.varint(rep.column);
    }
}

// Puts alternative `I` into `out` unless it is there already, keeping its storage.
template <std::size_t I, typename Variant>
auto& ensure(Variant& out) {
    // If the alternative is already active, its vectors keep their allocations and are cleared by
    // the reader, not freed; otherwise a fresh one is built.
    if (out.index() != I) out.template emplace<I>();
    return std::get<I>(out);
}

bool read_element_list(Reader& r, std::vector<SignalElementId>& out) {
    std::size_t n = 0;
    if (!r.count(n, "element list")) return false;
    out.clear();
    // An element id takes at least 2 bytes (signal and element index).
    out.reserve(r.capacity_for(n, 2));
    for (std::size_t i = 0; i < n; ++i)
        if (!read_element_id(r, out.emplace_back())) return false;
    return true;
}

void append_element_id(std::string& out, SignalElementId id) {
    fmt::format_to(std::back_inserter(out), "SignalElementId({}[{}])", id.signal, id.element);
}

void append_report(std::string& out, const Report& rep) {
    out += "Report { time: ";
    detail::append_debug_time(out, rep.time);
    out += ", message: ";
    detail::append_debug_string(out, rep.message);
    out += ", severity: ";
    out += severity_name(rep.severity);
    out += ", file: ";
    detail::append_debug_string(out, rep.file);
    fmt::format_to(std::back_inserter(out), ", line: {}, column: {} }}", rep.line, rep.column);
}

void append_events_update(std::string& out, const EventsUpdate& u) {
    out += "EventsUpdate { time_range: ";
    detail::append_debug_time(out, u.time_range.start);
    out += "..";
    detail::append_debug_time(out, u.time_range.end);
    out += ", signals: [";
    for (std::size_t i = 0; i < u.signals.size(); ++i) {
        if (i) out += ", ";
        out += "SignalEvents { element_id: ";
        append_element_id(out, u.signals[i].element_id);
        out += ", events: [";
        bool first = true;
        for (const Event& e : u.events_of(u.signals[i])) {
            if (!first) out += ", ";
            first = false;
            out += "Event { time: ";
            detail::append_debug_time(out, e.time);
            fmt::format_to(std::back_inserter(out), ", value: RawValue({}) }}", e.value);
        }
        out += "] }";
    }
    out += "], reports: [";
    for (std::size_t i = 0; i < u.reports.size(); ++i) {
        if (i) out += ", ";
        append_report(out, u.reports[i]);
    }
    out += "] }";
}

void append_element_list(std::string& out, const std::vector<SignalElementId>& ids) {
    out += '[';
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ", ";
        append_element_id(out, ids[i]);
    }
    out += ']';
}

}  // namespace

namespace detail {

// Strings the simulator sends are valid UTF-8 (the decoder checks), so the JSON
// library's debug form serves.
void append_debug_string(std::string& out, std::string_view text) {
    quarrow::json::append_debug_string(out, text);
}

void append_debug_time(std::string& out, LogicalTime t) {
    // Prints a time such as physical 5 and delta 0 as "(5 fs, 0 δ)".
    fmt::format_to(std::back_inserter(out), "({} fs, {} \u03B4)", t.physical, t.delta);
}

}  // namespace detail

std::optional<DecodeError> decode_into(std::span<const std::uint8_t> bytes, MessageFromSimulator& out) {
    Reader r(bytes);
    std::uint32_t tag = 0;
    // The tag bound of 6 matches the six cases below, so the switch needs no default.
    if (!r.tag(tag, 6, "message tag")) return r.error();
    switch (tag) {
        case 0:
            out.emplace<SimulationStarted>();
            break;
        case 1:
            out.emplace<SimulationPaused>();
            break;
        case 2:
            out.emplace<SimulationResumed>();
            break;
        case 3:
            out.emplace<SimulationStopped>();
            break;
        case 4:
            // Alternatives holding vectors go through ensure so that decoding again into the same
            // message reuses their storage. A failure inside the readers is caught by the
            // r.failed() check below.
            detail::read_design_hierarchy(r, ensure<design_hierarchy_tag>(out));
            break;
        case 5:
            read_events_update(r, ensure<events_tag>(out));
            break;
    }
    if (r.failed()) return r.error();
    return std::nullopt;
}

std::optional<DecodeError> decode_into(std::span<const std::uint8_t> bytes, MessageToSimulator& out) {
    using namespace to_simulator;
    Reader r(bytes);
    std::uint32_t tag = 0;
    if (!r.tag(tag, 5, "message tag")) return r.error();
    switch (tag) {
        case 0: {
            Run run;
            std::uint32_t kind = 0;
            // Kind 0 (Unbounded, the one encode_append writes without a time) has no time field.
            // The other two kinds are followed by a 64-bit varint.
            if (r.tag(kind, 3, "run time")) {
                run.run_time.kind = static_cast<RunTime::Kind>(kind);
                if (kind != 0) r.varint64(run.run_time.time, "run time");
            }
            // The Run is assigned even when the kind or time failed to read; the r.failed() check
            // below still turns that into an error.
            out = run;
            break;
        }
        case 1:
            out = Pause{};
            break;
        case 2:
            out = Stop{};
            break;
        case 3:
            // Index 3 is TrackSignals and 4 is UntrackSignals, the same order variant_name lists.
            read_element_list(r, ensure<3>(out).elements);
            break;
        case 4:
            read_element_list(r, ensure<4>(out).elements);
            break;
    }
    if (r.failed()) return r.error();
    return std::nullopt;
}

quarrow::Result<MessageFromSimulator> decode_message_from_simulator(std::span<const std::uint8_t> bytes) {
    MessageFromSimulator m;
    if (auto err = decode_into(bytes, m)) return quarrow::fail(err->message());
    return m;
}

void encode_append(const MessageToSimulator& message, std::vector<std::uint8_t>& out) {
    using namespace to_simulator;
    Writer w(out);
    // The tag is the variant index itself, so the order of the alternatives is part of the wire
    // format.
    w.varint(message.index());
    if (const auto* run = std::get_if<Run>(&message)) {
        w.varint(static_cast<std::uint8_t>(run->run_time.kind));
        // Mirrors the decoder: the time is written only for the bounded kinds.
        if (run->run_time.kind != RunTime::Kind::Unbounded) w.varint(run->run_time.time);
    } else if (const auto* track = std::get_if<TrackSignals>(&message)) {
        w.varint(track->elements.size());
        for (SignalElementId id : track->elements) {
            w.varint(id.signal);
            w.varint(id.element);
        }
    } else if (const auto* untrack = std::get_if<UntrackSignals>(&message)) {
        w.varint(untrack->elements.size());
        for (SignalElementId id : untrack->elements) {
            w.varint(id.signal);
            w.varint(id.element);
        }
    }
}

void encode_append(const MessageFromSimulator& message, std::vector<std::uint8_t>& out) {
    Writer w(out);
    // Alternatives without fields (the started, paused, resumed and stopped notices) encode as the
    // tag alone.
    w.varint(message.index());
    if (const auto* h = std::get_if<design_hierarchy_tag>(&message)) {
        detail::write_design_hierarchy(w, *h);
    } else if (const auto* u = std::get_if<events_tag>(&message)) {
        write_events_update(w, *u);
    }
}

std::vector<std::uint8_t> encode(const MessageToSimulator& message) {
    std::vector<std::uint8_t> out;
    encode_append(message, out);
    return out;
}

std::vector<std::uint8_t> encode(const MessageFromSimulator& message) {
    std::vector<std::uint8_t> out;
    encode_append(message, out);
    return out;
}

std::string_view variant_name(const MessageFromSimulator& message) noexcept {
    static constexpr std::string_view names[] = {"SimulationStarted", "SimulationPaused", "SimulationResumed",
                                                 "SimulationStopped", "DesignHierarchy",  "Events"};
    // Indexed by the variant index, so this list must follow the alternatives' order.
    return names[message.index()];
}

std::string_view variant_name(const MessageToSimulator& message) noexcept {
    static constexpr std::string_view names[] = {"Run", "Pause", "Stop", "TrackSignals", "UntrackSignals"};
    return names[message.index()];
}

std::string debug_text(const MessageFromSimulator& message) {
    std::string out(variant_name(message));
    if (const auto* h = std::get_if<design_hierarchy_tag>(&message)) {
        out += '(';
        append_debug(out, *h);
        out += ')';
    } else if (const auto* u = std::get_if<events_tag>(&message)) {
        out += '(';
        append_events_update(out, *u);
        out += ')';
    }
    return out;
}

std::string debug_text(const MessageToSimulator& message) {
    using namespace to_simulator;
    std::string out(variant_name(message));
    if (const auto* run = std::get_if<Run>(&message)) {
        switch (run->run_time.kind) {
            case RunTime::Kind::Unbounded:
                out += "(Unbounded)";
                break;
            case RunTime::Kind::Until:
                out += fmt::format("(Until({}))", run->run_time.time);
                break;
            case RunTime::Kind::For:
                out += fmt::format("(For({}))", run->run_time.time);
                break;
        }
    } else if (const auto* track = std::get_if<TrackSignals>(&message)) {
        out += '(';
        append_element_list(out, track->elements);
        out += ')';
    } else if (const auto* untrack = std::get_if<UntrackSignals>(&message)) {
        out += '(';
        append_element_list(out, untrack->elements);
        out += ')';
    }
    return out;
}

std::string debug_text(const Report& report) {
    std::string out;
    append_report(out, report);
    return out;
}

std::string debug_text(const DesignHierarchy& hierarchy) {
    std::string out;
    append_debug(out, hierarchy);
    return out;
}

std::string_view severity_name(from_simulator::Severity s) noexcept {
    switch (s) {
        case Severity::Note:
            return "Note";
        case Severity::Warning:
            return "Warning";
        case Severity::Error:
            return "Error";
        case Severity::Failure:
            return "Failure";
    }
    return "Unknown";
}

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        // Two lowercase digits per byte, separated by spaces: bytes 0x0a and 0xff give "0a ff".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        // Spaces, tabs, commas, colons and line breaks between bytes are skipped, so "0a, ff" and
        // "0a:ff" both parse.
        if (c == ' ' || c == '\t' || c == ',' || c == ':' || c == '\n' || c == '\r') {
            ++i;
            continue;
        }
        // A "0x" or "0X" before a byte is skipped. Each byte then needs exactly two digits: "0x0a
        // ff" gives two bytes, while "abc" fails because "c" has no partner.
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
        int hi = i < text.size() ? digit(text[i]) : -1;
        int lo = i + 1 < text.size() ? digit(text[i + 1]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

}  // namespace tavrin
