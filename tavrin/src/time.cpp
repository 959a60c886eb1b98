/*
 * Implements the parsers, text forms, JSON form and division helper declared for simulation time
 * and identifiers. simulation_id_from_str validates digits one by one with an overflow check, then
 * checks the range; StdLogic maps letters by their position in one letter string; the text
 * functions format through fmt.
 */
#include "tavrin/src/time.hpp"

#include <stdexcept>

#include "json/json.hpp"

namespace tavrin {

namespace {
// Returns the hex value 0..15 of either case, or -1 for any other character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

quarrow::Result<SimulationId> simulation_id_from_str(std::string_view text) {
    if (text.empty()) return quarrow::fail("cannot parse integer from empty string");
    std::string_view digits = text;
    // "+" alone fails, and "-" fails in every form, so the digits left afterwards are never empty.
    if (digits.front() == '+' || digits.front() == '-') {
        // A sign alone is no number; "-" never is one for an unsigned value.
        if (digits.size() == 1 || digits.front() == '-')
            return quarrow::fail("invalid digit found in string");
        digits.remove_prefix(1);
    }
    // Digit by digit, so that the first problem met is the one reported.
    std::uint64_t value = 0;
    for (char c : digits) {
        int d = hex_digit(c);
        if (d < 0) return quarrow::fail("invalid digit found in string");
        // Checked before the shift so no bits are lost: leading zeros never trip it, but a 17th
        // significant digit does, even when a bad character follows it.
        if (value > (UINT64_MAX >> 4)) return quarrow::fail("number too large to fit in target type");
        value = (value << 4) | static_cast<std::uint64_t>(d);
    }
    // "0" parses to 0 and fails here, as does 2^53, hex 20000000000000, one above
    // kMaxSimulationId.
    if (value < 1 || value > kMaxSimulationId)
        return quarrow::failf("simulation instance id {} is not in range 1..={}", value, kMaxSimulationId);
    return value;
}

quarrow::Result<StdLogic> StdLogic::from_str(std::string_view text) {
    // Position in this string is the index, so "0" gives 2 and "-" gives 8; lower-case letters
    // fail.
    static constexpr std::string_view kLetters = "UX01ZWLH-";
    if (text.size() == 1) {
        auto i = kLetters.find(text[0]);
        if (i != std::string_view::npos) return StdLogic{static_cast<std::uint8_t>(i)};
    }
    return quarrow::fail("input does not match any std_logic value");
}

char StdLogic::letter() const noexcept {
    static constexpr std::string_view kLetters = "UX01ZWLH-";
    // An index beyond 8 prints 'U' instead of reading past the string.
    return index < kLetters.size() ? kLetters[index] : 'U';
}

std::string delta_text(Delta d) { return fmt::format("{} δ", d); }

std::string logical_time_text(LogicalTime t) { return fmt::format("({} fs, {} δ)", t.physical, t.delta); }

std::string logical_time_range_text(LogicalTime start, LogicalTime end) {
    return logical_time_text(start) + ".." + logical_time_text(end);
}

std::string physical_time_text(PhysicalTime t) { return fmt::format("PhysicalTime({} fs)", t); }

// Lower case, zero-padded to 14 digits; the largest valid id, 2^53 - 1, also has 14 hex digits, so
// every valid id has the same width and parses back through simulation_id_from_str.
std::string simulation_id_text(SimulationId id) { return fmt::format("{:014x}", id); }

std::string simulation_id_debug(SimulationId id) { return fmt::format("SimulationId({})", id); }

std::string signal_instance_id_debug(SignalInstanceId id) { return fmt::format("SignalInstanceId({})", id); }

std::string signal_element_id_debug(SignalElementId id) {
    return fmt::format("SignalElementId({}[{}])", id.signal, id.element);
}

void write_json(quarrow::json::Writer& w, const LogicalTime& t) {
    w.begin_object();
    // As decimal strings, so values such as LogicalTime::max() stay exact for JSON readers that
    // hold numbers as doubles.
    w.key("physical").u64_string(t.physical);
    w.key("delta").u64_string(t.delta);
    w.end_object();
}

namespace time {
std::pair<std::uint64_t, std::uint64_t> div_rem(std::uint64_t dividend, std::uint64_t divisor) {
    // Checked here because integer division by zero is undefined behaviour in C++.
    if (divisor == 0) throw std::logic_error("attempt to divide by zero");
    return {dividend / divisor, dividend % divisor};
}
}  // namespace time

}  // namespace tavrin
