// The VPI plug-in's pure pieces: types, values, report lines, design tree.
#include "design.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace nubra_vpi {

// Maps the VPI's bit count and vector flag to a SignalType. A vector becomes a downto array of
// std_logic, so size 8 gives 7 downto 0 with 8 elements. A scalar becomes Logic, a full signed 32-
// or 64-bit integer, or an unsigned range. Zero bits, and any scalar of 63 or more bits other than
// 64, give Unsupported.
SignalType signal_type_of(std::uint32_t size, bool is_vector) {
    if (size == 0) return SignalType(SignalType::Unsupported{});
    if (is_vector) {
        SignalType::Array a;
        // Size is at least 1 here, so size - 1 cannot wrap; left is the highest index and right is
        // 0.
        a.left = static_cast<std::int32_t>(size - 1);
        a.right = 0;
        a.direction = tavrin::Direction::Downto;
        a.element_count = size;
        a.element_type = SignalType(SignalType::Logic{});
        return SignalType(std::move(a));
    }
    if (size == 1) return SignalType(SignalType::Logic{});
    if (size == 32) {
        return SignalType(SignalType::Integer{std::numeric_limits<std::int32_t>::min(),
                                              std::numeric_limits<std::int32_t>::max(),
                                              tavrin::Direction::To});
    }
    if (size == 64) {
        return SignalType(SignalType::Integer{std::numeric_limits<std::int64_t>::min(),
                                              std::numeric_limits<std::int64_t>::max(),
                                              tavrin::Direction::To});
    }
    // Any other width below 63 gives the range 0 to 2^size - 1, so size 3 gives 0 to 7; below 63,
    // the shift and its result stay within the signed 64-bit range.
    if (size < 63) {
        return SignalType(SignalType::Integer{0, static_cast<std::int64_t>((std::uint64_t{1} << size) - 1),
                                              tavrin::Direction::To});
    }
    return SignalType(SignalType::Unsupported{});
}

// Each character maps to its level's position in the order U, X, 0, 1, Z, W, L, H, - (0 to 8), the
// same order as DirectValues' level text.
std::optional<RawValue> logic_level(char c) noexcept {
    switch (c) {
        case 'U':
        case 'u':
            return 0;
        case 'X':
        case 'x':
            return 1;
        case '0':
            return 2;
        case '1':
            return 3;
        case 'Z':
        case 'z':
            return 4;
        case 'W':
        case 'w':
            return 5;
        case 'L':
        case 'l':
            return 6;
        case 'H':
        case 'h':
            return 7;
        case '-':
            return 8;
        default:
            return std::nullopt;
    }
}

// An unsupported type gets 0 elements, so nothing is read from it. Only an Integer is read as one
// number, so every other type, unsupported included, reports levels.
NetShape net_shape(const SignalType& type) noexcept {
    return {std::holds_alternative<SignalType::Unsupported>(type.v) ? 0 : type.element_count(),
            !std::holds_alternative<SignalType::Integer>(type.v)};
}

std::optional<RawValue> element_value(const SignalType& type, std::string_view bits,
                                      std::uint32_t element) noexcept {
    if (std::holds_alternative<SignalType::Logic>(type.v)) {
        // A Logic net needs exactly one character, and only element 0 exists.
        if (element != 0 || bits.size() != 1) return std::nullopt;
        return logic_level(bits[0]);
    }
    if (const auto* a = std::get_if<SignalType::Array>(&type.v)) {
        // The string must hold one character per element. Elements index it from the left, so
        // element 0 is the leftmost, most significant character.
        if (element >= a->element_count || bits.size() != a->element_count) return std::nullopt;
        return logic_level(bits[element]);
    }
    if (std::holds_alternative<SignalType::Integer>(type.v)) {
        // Up to 64 characters are shifted in from the right, so "0101" gives 5.
        if (element != 0 || bits.empty() || bits.size() > 64) return std::nullopt;
        RawValue v = 0;
        for (char c : bits) {
            // A level that is neither 0 nor 1 (an uninitialised integer) reads as 0.
            v = (v << 1) | (c == '1' || c == 'H' || c == 'h' ? 1 : 0);
        }
        return v;
    }
    return std::nullopt;
}

// Leading decimal digits must be followed by exactly one unit name and nothing else, so "42 ns"
// fails while "42ns" gives 42 * 1,000,000 = 42,000,000 fs.
std::optional<std::uint64_t> time_in_fs(std::string_view text) noexcept {
    std::uint64_t number = 0;
    const char* end = text.data() + text.size();
    auto [unit, ec] = std::from_chars(text.data(), end, number);
    // Fails when there are no leading digits or when the number exceeds 64 bits.
    if (ec != std::errc() || unit == text.data()) return std::nullopt;
    static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
        {"fs", 1},
        {"ps", 1'000},
        {"ns", 1'000'000},
        {"us", 1'000'000'000},
        {"ms", 1'000'000'000'000},
        {"sec", 1'000'000'000'000'000},
        {"min", 60'000'000'000'000'000},
        {"hr", 3'600'000'000'000'000'000ULL},
    };
    const std::string_view name(unit, static_cast<std::size_t>(end - unit));
    for (const auto& [u, scale] : kUnits) {
        if (u != name) continue;
        // Dividing the maximum by the scale checks for overflow before multiplying. For example, 6
        // hr would be 21,600,000,000,000,000,000 fs, which is beyond 64 bits, so it yields
        // nothing.
        if (number > std::numeric_limits<std::uint64_t>::max() / scale) return std::nullopt;
        return number * scale;
    }
    return std::nullopt;
}

namespace {

// Accepts only a whole, non-empty decimal string that fits in 32 bits; trailing characters or
// overflow give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<Report> parse_report_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // The fixed part "):" after the kind and severity anchors the parse; the
    // file name before it may itself hold colons.
    static constexpr std::pair<std::string_view, tavrin::from_simulator::Severity> kKinds[] = {
        {"note)", tavrin::from_simulator::Severity::Note},
        {"warning)", tavrin::from_simulator::Severity::Warning},
        {"error)", tavrin::from_simulator::Severity::Error},
        {"failure)", tavrin::from_simulator::Severity::Failure},
    };
    const auto at = line.find(":@");
    if (at == std::string_view::npos) return std::nullopt;
    const auto open = line.find(":(", at);
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = line.find("):", open);
    if (close == std::string_view::npos) return std::nullopt;
    // The kind keeps its closing ')' so that it can be compared with the names in kKinds.
    std::string_view kind = line.substr(open + 2, close + 1 - (open + 2));  // "report note)"
    std::string_view severity_text;
    // The severity follows "report " or "assertion "; any other prefix rejects the line.
    if (kind.starts_with("report "))
        severity_text = kind.substr(7);
    else if (kind.starts_with("assertion "))
        severity_text = kind.substr(10);
    else
        return std::nullopt;

    Report r;
    bool known = false;
    // The names are distinct, so at most one matches even without a break.
    for (const auto& [name, severity] : kKinds) {
        if (severity_text == name) {
            r.severity = severity;
            known = true;
        }
    }
    if (!known) return std::nullopt;
    // The time text lies between "@" and ":(".
    auto time = time_in_fs(line.substr(at + 2, open - (at + 2)));
    if (!time) return std::nullopt;
    r.time = {*time, 0};

    // FILE:LINE:COL before ":@".
    const std::string_view location = line.substr(0, at);
    // The last colon ends the line number and the one before it ends the file name, so colons
    // earlier in the location stay part of the file.
    const auto col_colon = location.rfind(':');
    if (col_colon == std::string_view::npos) return std::nullopt;
    // When the column colon comes first, the search from 0 finds that same colon, and the next
    // check rejects the line.
    const auto line_colon = location.rfind(':', col_colon == 0 ? 0 : col_colon - 1);
    if (line_colon == std::string_view::npos || line_colon >= col_colon) return std::nullopt;
    auto line_no = parse_u32(location.substr(line_colon + 1, col_colon - line_colon - 1));
    auto column = parse_u32(location.substr(col_colon + 1));
    if (!line_no || !column) return std::nullopt;
    r.file = std::string(location.substr(0, line_colon));
    r.line = *line_no;
    r.column = *column;
    std::string_view message = line.substr(close + 2);
    // Only the single space after "):" is dropped; the rest of the message is kept as it is.
    if (message.starts_with(' ')) message.remove_prefix(1);
    r.message = std::string(message);
    return r;
}

// A tree line is an indent of tree characters, two per level, then a name without spaces and "
// [kind]". A name at offset 4 has depth 2, and odd offsets are rejected.
bool DesignTree::add_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const auto name_at = line.find_first_not_of(" |`+-");
    if (name_at == std::string_view::npos || name_at % 2 != 0) return false;
    std::string_view rest = line.substr(name_at);
    // The kind may contain spaces but no '[', so the last " [" starts it; a bracket at 0 would
    // leave the name empty.
    const auto bracket = rest.rfind(" [");
    if (bracket == std::string_view::npos || bracket == 0 || !rest.ends_with(']')) return false;
    const std::string_view name = rest.substr(0, bracket);
    const std::string_view kind = rest.substr(bracket + 2, rest.size() - bracket - 3);
    if (name.find(' ') != std::string_view::npos || kind.empty()) return false;
    for (char c : kind)
        if (!(c >= 'a' && c <= 'z') && c != '-' && c != ' ') return false;

    const std::size_t depth = name_at / 2;
    while (!open_.empty() && open_.back().depth >= depth) open_.pop_back();
    // Every line but a top one sits one level below an open line.
    if (depth > 0 && (open_.empty() || open_.back().depth + 1 != depth)) return false;
    const std::string parent = open_.empty() ? std::string() : open_.back().path;
    // A package line is accepted but opens no level.
    if (kind == "package") return true;
    if (kind == "entity") {
        // Entity and architecture lines fill the unit of the enclosing instance path ("" at the
        // top) and reopen that same path, so lines below them name instances under it.
        units_[parent].entity = std::string(name);
        open_.push_back({depth, parent});
    } else if (kind == "arch") {
        units_[parent].architecture = std::string(name);
        open_.push_back({depth, parent});
    } else {
        // Any other kind is an instance whose path extends the parent's path with a dot, such as
        // "u1.u2".
        const std::string path = parent.empty() ? std::string(name) : fmt::format("{}.{}", parent, name);
        open_.push_back({depth, path});
    }
    return true;
}

// Returns null for a path with no recorded entity or architecture.
const DesignTree::Unit* DesignTree::unit_of(const std::string& instance_path) const {
    auto it = units_.find(instance_path);
    return it == units_.end() ? nullptr : &it->second;
}

}  // namespace nubra_vpi
