// Compiler output parsing: FILE:LINE:COLUMN:MARKER MESSAGE lines into diagnostics,
// with the whole output and then the failure itself as fallbacks.
#include "tb_manager/compile_output.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "tavrin/src/wire.hpp"
#include "tb_manager/regular_file.hpp"

namespace quarrow::tb_manager::compile_output {

namespace {

using namespace std::string_view_literals;

// A compiler that writes hundreds of megabytes (one line of them, say) must not
// cost as much memory, once per message and client: the file is read up to
// kMaxOutputBytes, and a diagnostic carries at most kMaxMessageBytes of its
// message, then a note that it was cut.
constexpr std::size_t kMaxOutputBytes = 1024 * 1024;
constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// The length of the longest start of `s` of at most `n` bytes that ends
// between two UTF-8 characters.
std::size_t character_boundary(std::string_view s, std::size_t n) {
    if (n >= s.size()) return s.size();
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

// `s` without a last character that it holds only the start of.
std::string_view whole_characters(std::string_view s) {
    std::size_t lead = s.size();
    while (lead > 0 && (static_cast<unsigned char>(s[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead == 0) return s;
    const auto first = static_cast<unsigned char>(s[lead - 1]);
    const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    return s.size() - (lead - 1) < length ? s.substr(0, lead - 1) : s;
}

// `message` as a diagnostic carries it; `total` is the size of the whole
// message, of which `message` may hold only the start.
std::string capped(std::string_view message, std::uint64_t total) {
    if (message.size() <= kMaxMessageBytes && total <= message.size()) return std::string(message);
    const std::size_t shown = character_boundary(message, kMaxMessageBytes);
    std::string out(message.substr(0, shown));
    out += fmt::format(" [message cut: the first {} of {} bytes are shown]", shown, total);
    return out;
}

// Tried in this order on every line; the first that gives a diagnostic wins.
constexpr std::array<std::string_view, 3> kMarkers = {":error:"sv, ":warning:"sv, ":note:"sv};

// Characters with the Unicode White_Space property, as UTF-8. Every one
// starts with a byte that cannot continue another character, so matching them
// at either end of valid UTF-8 text always matches whole characters.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\xC2\x85"sv,     "\xC2\xA0"sv,     "\xE1\x9A\x80"sv, "\xE2\x80\x80"sv, "\xE2\x80\x81"sv,
    "\xE2\x80\x82"sv, "\xE2\x80\x83"sv, "\xE2\x80\x84"sv, "\xE2\x80\x85"sv, "\xE2\x80\x86"sv,
    "\xE2\x80\x87"sv, "\xE2\x80\x88"sv, "\xE2\x80\x89"sv, "\xE2\x80\x8A"sv, "\xE2\x80\xA8"sv,
    "\xE2\x80\xA9"sv, "\xE2\x80\xAF"sv, "\xE2\x81\x9F"sv,
};
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80"sv;

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Bytes of the whitespace character that `s` starts (front) or ends (back)
// with, 0 when there is none.
std::size_t space_at_front(std::string_view s) {
    if (s.empty()) return 0;
    if (ascii_space(s.front())) return 1;
    for (std::string_view w : kWideSpaces) {
        if (s.starts_with(w)) return w.size();
    }
    return s.starts_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}
std::size_t space_at_back(std::string_view s) {
    if (s.empty()) return 0;
    if (ascii_space(s.back())) return 1;
    for (std::string_view w : kWideSpaces) {
        if (s.ends_with(w)) return w.size();
    }
    return s.ends_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

std::string_view trim(std::string_view s) {
    while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
    while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
    return s;
}

// A line or column number: ASCII digits with an optional leading '+', at most
// 2^32 - 1; nothing else (no blanks, no sign but '+').
std::optional<std::uint32_t> parse_number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The diagnostic of one line, if any. A malformed position stops at once for
// some faults and lets the next marker try for others; the order of the checks
// below is what decides which.
std::optional<Diagnostic> diagnostic_of_line(std::string_view line) {
    for (std::string_view marker : kMarkers) {
        const std::size_t at = line.find(marker);
        if (at == std::string_view::npos) continue;
        const std::string_view message = trim(line.substr(at + marker.size()));
        if (message.empty()) continue;

        const std::string_view prefix = line.substr(0, at);
        const std::size_t column_sep = prefix.rfind(':');
        if (column_sep == std::string_view::npos) return std::nullopt;
        const auto column = parse_number(prefix.substr(column_sep + 1));
        if (!column) return std::nullopt;
        if (*column == 0) continue;

        if (column_sep == 0) return std::nullopt;
        const std::size_t line_sep = prefix.rfind(':', column_sep - 1);
        if (line_sep == std::string_view::npos) return std::nullopt;
        const auto line_number = parse_number(prefix.substr(line_sep + 1, column_sep - line_sep - 1));
        if (!line_number) return std::nullopt;

        const std::string_view file = prefix.substr(0, line_sep);
        if (file.empty() || *line_number == 0) continue;
        return Diagnostic{capped(message, message.size()), std::string(file),
                          DiagnosticRange{*line_number, *column, *line_number, *column}};
    }
    return std::nullopt;
}

}  // namespace

std::vector<Diagnostic> diagnostics_from_text(std::string_view text, std::uint64_t left_out) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return {};

    std::vector<Diagnostic> out;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) {
            end = text.size();
        } else if (end > from && text[end - 1] == '\r') {
            --end;  // CRLF reads as LF
        }
        if (auto d = diagnostic_of_line(text.substr(from, end - from))) out.push_back(std::move(*d));
        from = next;
    }
    if (out.empty())
        out.push_back(Diagnostic{capped(trimmed, trimmed.size() + left_out), std::nullopt, std::nullopt});
    return out;
}

Diagnostic compile_failure_diagnostic(Error failure, SharedString source_file) {
    return TbManagerError{TbManagerError::CompileSourceFile{std::move(source_file), std::move(failure)}}
        .to_diagnostic();
}

std::vector<Diagnostic> parse_compile_output(const std::optional<std::filesystem::path>& output_file,
                                             Error failure, SharedString source_file) {
    if (output_file) {
        auto read = read_file_prefix(*output_file, kMaxOutputBytes);
        if (read) {
            // A cut inside a character is no fault of the compiler's text.
            std::string_view text = read->bytes;
            if (read->size > text.size()) text = whole_characters(text);
            if (tavrin::wire::is_valid_utf8(text)) {
                auto diagnostics = diagnostics_from_text(text, read->size - text.size());
                if (!diagnostics.empty()) return diagnostics;
            }
        }
    }
    return {compile_failure_diagnostic(std::move(failure), std::move(source_file))};
}

}  // namespace quarrow::tb_manager::compile_output
