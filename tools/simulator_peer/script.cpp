/*
 * Turns a line-based text script into a list of ScriptStep values for the peer to play back.
 * parse_script walks the text line by line, trims it, skips blank lines and lines starting with
 * '#', and hands each remaining line to parse_line, which dispatches on the first word. Send
 * commands are encoded to bytes at parse time through message_bytes and encode, so the design
 * hierarchy must be available before parsing. Parsing stops at the first bad line, and the error
 * is prefixed with its 1-based line number.
 */
#include "script.hpp"

#include <charconv>
#include <sstream>

#include <fmt/format.h>

#include "tavrin/src/codec.hpp"

namespace simulator_peer {

using namespace tavrin;
using namespace tavrin::from_simulator;
using quarrow::fail;
using quarrow::Result;

namespace {

// Splits on any run of whitespace, so an all-blank input yields an empty vector.
std::vector<std::string> split(std::string_view s) {
    std::vector<std::string> out;
    std::istringstream in{std::string(s)};
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Accepts only when the whole string is consumed: "12" gives 12, but "12x", "" and " 12" give
// nullopt, as do values out of T's range.
template <typename T>
std::optional<T> number(std::string_view s) {
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// "<physical>" or "<physical>.<delta>"
std::optional<LogicalTime> parse_time(std::string_view s) {
    // "150.2" gives physical 150 and delta 2, and "150" gives delta 0; with no dot, substr(0,
    // npos) takes the whole string, while "150." fails because the empty delta part does not
    // parse.
    auto dot = s.find('.');
    auto p = number<std::uint64_t>(s.substr(0, dot));
    if (!p) return std::nullopt;
    if (dot == std::string_view::npos) return LogicalTime{*p, 0};
    auto d = number<std::uint64_t>(s.substr(dot + 1));
    if (!d) return std::nullopt;
    return LogicalTime{*p, *d};
}

// The rest of the line after `words` words.
std::string_view rest_after(std::string_view line, std::size_t words) {
    // Skips `words` whitespace-separated words and the spaces after them, so rest_after("send-text
    // hi  there", 1) is "hi  there", keeping the inner spacing that split would lose.
    std::size_t i = 0;
    for (std::size_t w = 0; w < words; ++w) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    }
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    return line.substr(i);
}

// "within <ms>" at the end of `words`, removed when found.
Result<std::optional<std::chrono::milliseconds>> take_within(std::vector<std::string>& words) {
    // Only the last two words are checked, so "expect aa within 5" yields 5 ms and leaves
    // ["expect", "aa"]; a "within" anywhere else is left as an ordinary word.
    if (words.size() >= 2 && words[words.size() - 2] == "within") {
        auto ms = number<std::uint64_t>(words.back());
        if (!ms) return fail("bad time " + words.back());
        words.resize(words.size() - 2);
        return std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(*ms));
    }
    return std::optional<std::chrono::milliseconds>();
}

// Builds the encoded bytes for a "send" line, where w[0] is "send" and w[1] names the message.
Result<std::vector<std::uint8_t>> message_bytes(const std::vector<std::string>& w, std::string_view line,
                                                int line_no, const DesignHierarchy& hierarchy) {
    if (w.size() < 2) return fail(std::string("send: which message?"));
    const std::string& what = w[1];
    if (what == "hierarchy") return encode(MessageFromSimulator(hierarchy));
    if (what == "started") return encode(MessageFromSimulator(SimulationStarted{}));
    if (what == "paused") return encode(MessageFromSimulator(SimulationPaused{}));
    if (what == "resumed") return encode(MessageFromSimulator(SimulationResumed{}));
    if (what == "stopped") return encode(MessageFromSimulator(SimulationStopped{}));
    if (what == "events") {
        // send events <start> <end> [<signal>:<element>@<time>=<value> ...]
        if (w.size() < 4) return fail(std::string("send events <start> <end> [s:e@time=value ...]"));
        auto start = parse_time(w[2]);
        auto end = parse_time(w[3]);
        if (!start || !end) return fail(std::string("bad time range"));
        EventsUpdate u;
        u.time_range = {*start, *end};
        for (std::size_t i = 4; i < w.size(); ++i) {
            const std::string& e = w[i];
            auto colon = e.find(':');
            auto at = e.find('@');
            auto eq = e.find('=');
            if (colon == std::string::npos || at == std::string::npos || eq == std::string::npos ||
                colon > at || at > eq)
                return fail("bad event " + e);
            auto sig = number<std::uint32_t>(std::string_view(e).substr(0, colon));
            auto el = number<std::uint32_t>(std::string_view(e).substr(colon + 1, at - colon - 1));
            auto t = parse_time(std::string_view(e).substr(at + 1, eq - at - 1));
            auto v = number<std::uint64_t>(std::string_view(e).substr(eq + 1));
            if (!sig || !el || !t || !v) return fail("bad event " + e);
            SignalElementId id{*sig, *el};
            Event ev{*t, *v};
            // Consecutive events of the same element share one entry.
            if (!u.signals.empty() && u.signals.back().element_id == id) {
                u.events.push_back(ev);
                ++u.signals.back().count;
            } else {
                u.add_signal(id, std::span<const Event>(&ev, 1));
            }
        }
        return encode(MessageFromSimulator(std::move(u)));
    }
    if (what == "report") {
        // send report <time> <Note|Warning|Error|Failure> <message...>
        if (w.size() < 4) return fail(std::string("send report <time> <severity> <message>"));
        auto t = parse_time(w[2]);
        if (!t) return fail(std::string("bad time"));
        // The array index is cast straight to Severity, so "Warning" becomes Severity value 1;
        // matching is case-sensitive.
        static const char* names[] = {"Note", "Warning", "Error", "Failure"};
        std::optional<Severity> sev;
        for (int i = 0; i < 4; ++i)
            if (w[3] == names[i]) sev = static_cast<Severity>(i);
        if (!sev) return fail("bad severity " + w[3]);
        EventsUpdate u;
        u.time_range = {*t, *t};
        // The message text is the original line after four words, so its spacing is kept; the
        // script line number and a fixed file name go along with it.
        u.reports.push_back({*t, std::string(rest_after(line, 4)), *sev, "script.vhd",
                             static_cast<std::uint32_t>(line_no), 1});
        return encode(MessageFromSimulator(std::move(u)));
    }
    return fail("unknown message " + what);
}

// Precondition: line is non-empty and starts with a non-space character, which parse_script
// ensures, so w[0] exists.
Result<ScriptStep> parse_line(std::string_view line, int line_no, const DesignHierarchy& hierarchy) {
    std::vector<std::string> w = split(line);
    ScriptStep step;
    step.line = line_no;
    step.source = std::string(line);
    const std::string cmd = w[0];
    using K = ScriptStep::Kind;
    if (cmd == "send-hex") {
        auto bytes = parse_hex_bytes(rest_after(line, 1));
        if (!bytes) return fail(std::string("bad hex bytes"));
        step.kind = K::SendBinary;
        step.bytes = std::move(*bytes);
    } else if (cmd == "send") {
        auto bytes = message_bytes(w, line, line_no, hierarchy);
        if (!bytes.ok()) return fail(std::move(bytes).error());
        step.kind = K::SendBinary;
        step.bytes = std::move(bytes).value();
    } else if (cmd == "send-text") {
        step.kind = K::SendText;
        step.text = std::string(rest_after(line, 1));
    } else if (cmd == "expect" || cmd == "expect-any" || cmd == "expect-close") {
        // "within <ms>" is stripped first so that only hex words remain; "expect 01 02 within 50"
        // therefore joins them into "0102" and sets a 50 ms time.
        auto within = take_within(w);
        if (!within.ok()) return fail(std::move(within).error());
        if (*within) step.time = **within;
        if (cmd == "expect") {
            std::string hex;
            for (std::size_t i = 1; i < w.size(); ++i) hex += w[i];
            auto bytes = parse_hex_bytes(hex);
            if (!bytes) return fail(std::string("bad hex bytes"));
            step.kind = K::Expect;
            step.bytes = std::move(*bytes);
        } else {
            step.kind = cmd == "expect-any" ? K::ExpectAny : K::ExpectClose;
            // Checked after "within" was removed, so "expect-any within 100" is accepted and
            // "expect-any x" is rejected.
            if (w.size() != 1) return fail(cmd + " takes only \"within <ms>\"");
        }
    } else if (cmd == "expect-debug") {
        step.kind = K::ExpectDebug;
        // The whole rest of the line becomes the text, so a trailing "within" here is part of the
        // text and not a time limit.
        step.text = std::string(rest_after(line, 1));
    } else if (cmd == "expect-none" || cmd == "sleep") {
        // Both commands need exactly one millisecond count, which is stored in step.time.
        if (w.size() != 2) return fail(cmd + " <ms>");
        auto ms = number<std::uint64_t>(w[1]);
        if (!ms) return fail("bad time " + w[1]);
        step.kind = cmd == "sleep" ? K::Sleep : K::ExpectNone;
        step.time = std::chrono::milliseconds(*ms);
    } else if (cmd == "close") {
        step.kind = K::Close;
        // A bare "close" leaves step.code at its default, one word sets it, and more words are
        // rejected.
        if (w.size() == 2) {
            auto code = number<std::uint16_t>(w[1]);
            if (!code) return fail("bad close code " + w[1]);
            step.code = *code;
        } else if (w.size() > 2) {
            return fail(std::string("close [code]"));
        }
    } else if (cmd == "drop" || cmd == "serve") {
        if (w.size() != 1) return fail(cmd + " takes no arguments");
        step.kind = cmd == "drop" ? K::Drop : K::Serve;
    } else {
        return fail("unknown step " + cmd);
    }
    return step;
}

}  // namespace

// Lines are counted from 1 and include blank and comment lines, so the numbers in errors and in
// each step match the script text.
Result<std::vector<ScriptStep>> parse_script(std::string_view text, const DesignHierarchy& hierarchy) {
    std::vector<ScriptStep> steps;
    int line_no = 0;
    std::size_t pos = 0;
    // The <= keeps a final line with no trailing newline; setting pos to size + 1 after it ends
    // the loop.
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        ++line_no;
        // Trailing '\r' is trimmed too, so scripts with CRLF line endings parse the same as LF
        // ones.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#') continue;
        line.remove_prefix(first);
        auto step = parse_line(line, line_no, hierarchy);
        // Errors from a line are rewrapped as "line N: message" and abort the whole parse; no
        // partial step list is returned.
        if (!step.ok()) return fail(fmt::format("line {}: {}", line_no, step.error().message()));
        steps.push_back(std::move(step).value());
    }
    return steps;
}

}  // namespace simulator_peer
