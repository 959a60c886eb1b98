// Reading a net's value straight from the simulator's signal records instead
// of through vpi_get_value, which costs GHDL 2.0 about 1,800 instructions per
// read (it looks the signal up again and builds the string each time), more
// than the rest of a value change together.
//
// The records are found through the net's value-change callback handle, whose
// layout is that of Debian's GHDL 2.0 (mcode). Nothing is trusted blindly:
// the simulator must name itself GHDL 2.0, the handle must hold back exactly
// the callback data registered, every address is probed before it is read,
// and the value read so must equal the string the VPI gives at that moment.
// Otherwise the net keeps the string reads.
#pragma once

#include <vpi_user.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "change_log.hpp"

namespace nubra_vpi {

class DirectValues {
public:
    // `callback`: what vpi_register_cb returned for `registered`, a
    // cbValueChange on a net; `current`: the net's value string now.
    static std::optional<DirectValues> find(vpiHandle callback, const s_cb_data& registered,
                                            std::string_view current);

    // Writes the value as the VPI's binary string would hold it: width()
    // characters, no terminator.
    void read(char* out) const noexcept;
    // The value as the records hold it, in the form form() names: each
    // element's byte (its std_logic level, or its bit), or the number's eight
    // bytes. raw_size() bytes.
    ValueForm form() const noexcept {
        return kind_ == Kind::Levels ? ValueForm::Levels
               : kind_ == Kind::Bits ? ValueForm::Bits
                                     : ValueForm::Number;
    }
    std::size_t raw_size() const noexcept { return kind_ == Kind::Number ? sizeof(std::uint64_t) : width_; }
    void copy(std::byte* out) const noexcept {
        if (kind_ == Kind::Number) {
            const std::uint64_t v = number();
            std::memcpy(out, &v, sizeof v);
            return;
        }
        // Eight elements to a store: one per byte costs the callback more.
        const std::uint8_t* const* values = values_.data();
        std::uint32_t e = 0;
        for (; e + 8 <= width_; e += 8) {
            std::uint64_t word = 0;
            for (std::uint32_t i = 0; i < 8; ++i) word |= std::uint64_t{*values[e + i]} << (8 * i);
            std::memcpy(out + e, &word, sizeof word);
        }
        for (; e < width_; ++e) out[e] = static_cast<std::byte>(*values[e]);
    }
    // One std_logic level per element, rather than one number.
    bool per_element() const noexcept { return kind_ != Kind::Number; }
    // A net of one signal record: the simulation time of its last event, as
    // the record holds it. The caller trusts it only after it has agreed with
    // the times of changes it saw.
    bool has_last_event() const noexcept { return last_event_readable_; }
    std::uint64_t last_event() const noexcept {
        std::uint64_t t;
        std::memcpy(&t, values_[0] + kLastEventOffset, sizeof t);
        return t;
    }
    std::uint32_t width() const noexcept { return width_; }

private:
    static constexpr char kLevelText[] = "UX01ZWLH-";
    // In GHDL 2.0's signal record: the current value, the last value, then
    // the time of the last event.
    static constexpr std::size_t kLastEventOffset = 16;
    static constexpr char kBitText[] = "01";

    enum class Kind : std::uint8_t { Levels, Bits, Number };

    // The character of one element of a Levels or Bits net; '?' for a value
    // out of its range.
    char character(std::uint32_t element) const noexcept {
        const std::uint8_t v = *values_[element];
        if (kind_ == Kind::Levels) return v < 9 ? kLevelText[v] : '?';
        return v < 2 ? kBitText[v] : '?';
    }
    // A Number's value: the integer's 32 bits, or the enumeration's position.
    std::uint64_t number() const noexcept {
        if (number_bits_ == 8) return *values_[0] & ((std::uint64_t{1} << width_) - 1);
        std::uint32_t v;
        std::memcpy(&v, values_[0], sizeof v);
        return v;
    }

    Kind kind_ = Kind::Levels;
    std::uint32_t width_ = 0;
    std::uint32_t number_bits_ = 32;  // Number: an integer's 32 bits, or an enumeration's position byte
    // One per element (Levels, Bits); one for the whole value (Number).
    std::vector<const std::uint8_t*> values_;
    bool last_event_readable_ = false;
};

// Whether the simulator is the one whose handle layout DirectValues knows.
bool direct_values_supported();

}  // namespace nubra_vpi
