// The VPI plug-in's pure pieces: signal types from what the simulator's VPI
// tells of a net, raw values from its binary value strings, report lines and
// the elaborated design tree from the simulator's standard output.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/src/design_hierarchy.hpp"
#include "tavrin/src/from_simulator.hpp"

namespace nubra_vpi {

using tavrin::SignalType;
using tavrin::from_simulator::RawValue;
using tavrin::from_simulator::Report;

// What the VPI says of one net: its bit count and whether it is an array.
// The VPI does not tell bit from std_logic, nor the range of an integer, so
// every one-bit net and every array element is a std_logic (a bit shows the
// same '0' and '1'), a 32- or 64-bit scalar is a signed integer, and another
// scalar (an enumeration) its unsigned position number.
SignalType signal_type_of(std::uint32_t size, bool is_vector);

// How a net of such a type is read: its element count (0 when unsupported)
// and whether its value string holds one std_logic level per element rather
// than one number. The simulation and link threads must agree on it.
struct NetShape {
    std::uint32_t elements = 0;
    bool levels = false;
};
NetShape net_shape(const SignalType& type) noexcept;

// The std_logic level of one character of a binary value string ("UX01ZWLH-",
// either case), or nothing for any other character.
std::optional<RawValue> logic_level(char c) noexcept;

// The raw value of element `element` of a net whose type `signal_type_of`
// gave, read from its binary value string (leftmost character first, the
// most significant bit of an integer). Nothing when the string does not fit
// the type or the element does not exist.
std::optional<RawValue> element_value(const SignalType& type, std::string_view bits,
                                      std::uint32_t element) noexcept;

// Femtoseconds of a time as the simulator prints it ("42ns", "1500ps",
// "0ms", "3sec"); nothing for an unknown unit or a value beyond 64 bits.
std::optional<std::uint64_t> time_in_fs(std::string_view text) noexcept;

// One report or assertion line: "FILE:LINE:COL:@TIME:(report note): text",
// "(assertion error)" and so on. The delta of the time is 0.
std::optional<Report> parse_report_line(std::string_view line);

// The entity and architecture of every instance of the tree that the
// simulator prints with --disp-tree=inst, keyed by the instance path below
// the top ("" for the top, "u1", "u1.u2", ...).
class DesignTree {
public:
    // Takes one line; false when it is no line of such a tree.
    bool add_line(std::string_view line);

    struct Unit {
        std::string entity;
        std::string architecture;
    };
    const Unit* unit_of(const std::string& instance_path) const;
    bool empty() const noexcept { return units_.empty(); }

private:
    struct Open {
        std::size_t depth;
        std::string path;
    };
    std::vector<Open> open_;  // the ancestors of the next line, innermost last
    std::map<std::string, Unit> units_;
};

}  // namespace nubra_vpi
