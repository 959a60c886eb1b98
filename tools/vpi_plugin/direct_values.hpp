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
#include <optional>
#include <string_view>
#include <vector>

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
    // For a net of one character per element: compares the value with `last`
    // (the string read before, width() characters), updates it and calls
    // `changed(element, character)` for each element that differs, without
    // writing the whole string first. False for a number, which is read whole.
    template <typename Changed>
    bool compare(char* last, Changed&& changed) const {
        if (kind_ == Kind::Number) return false;
        for (std::uint32_t e = 0; e < width_; ++e) {
            const char c = character(e);
            if (c == last[e]) continue;
            last[e] = c;
            changed(e, c);
        }
        return true;
    }
    std::uint32_t width() const noexcept { return width_; }

private:
    static constexpr char kLevelText[] = "UX01ZWLH-";
    static constexpr char kBitText[] = "01";

    enum class Kind : std::uint8_t { Levels, Bits, Number };

    // The character of one element of a Levels or Bits net; '?' for a value
    // out of its range.
    char character(std::uint32_t element) const noexcept {
        const std::uint8_t v = *values_[element];
        if (kind_ == Kind::Levels) return v < 9 ? kLevelText[v] : '?';
        return v < 2 ? kBitText[v] : '?';
    }

    Kind kind_ = Kind::Levels;
    std::uint32_t width_ = 0;
    std::uint32_t number_bits_ = 32;  // Number: an integer's 32 bits, or an enumeration's position byte
    // One per element (Levels, Bits); one for the whole value (Number).
    std::vector<const std::uint8_t*> values_;
};

// Whether the simulator is the one whose handle layout DirectValues knows.
bool direct_values_supported();

}  // namespace nubra_vpi
