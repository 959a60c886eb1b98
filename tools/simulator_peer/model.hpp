// What the stand-in simulator simulates: a design hierarchy and, for every
// scalar element of its signals, a deterministic value generator.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "tavrin/src/design_hierarchy.hpp"
#include "tavrin/src/from_simulator.hpp"

namespace simulator_peer {

using tavrin::DesignHierarchy;
using tavrin::SignalType;
using tavrin::from_simulator::RawValue;

// The value of one element as a function of the step number.
struct Generator {
    enum class Kind : std::uint8_t {
        Clock,        // bit toggling every step
        Logic,        // std_logic cycling U X 0 1 Z W L H -, changing at delta 1
        Int32,        // counter within the range, sent as the low 32 bits
        Int64,        // counter within the range, the whole word
        Real,         // a sine wave, the float's bits
        VectorBit,    // element `index` of a `width`-bit counter, element 0 most significant
        VectorLogic,  // as VectorBit in 0 and 1, with U at step 0, X and Z now and then
    };
    Kind kind = Kind::Clock;
    std::uint32_t width = 1;
    std::uint32_t index = 0;
    std::uint64_t phase = 0;
    std::int64_t min = 0;
    std::int64_t max = 0;

    RawValue value_at(std::uint64_t step) const;
    std::uint64_t delta() const { return kind == Kind::Logic ? 1 : 0; }
};

// The generator of element `element` of signal type `type`, or nothing when
// the element does not exist or its type carries no values (unsupported).
std::optional<Generator> generator_for(const SignalType& type, std::uint32_t signal, std::uint32_t element);

// A small design with signals of every kind:
//   tb (entity tb, architecture sim)
//     1 clk: bit                         2 sl: std_logic
//     3 count: integer (32-bit range)    4 big: integer (64-bit range)
//     5 level: real                      6 bits: bit_vector(7 downto 0)
//     7 bus: std_logic_vector(0 to 7)    8 rec: record { a: bit; b: bit_vector(3 downto 0) }
//     9 opaque: unsupported             10 small: integer range -8 to 7
//     dut (entity counter, architecture rtl)
//       11 q: bit_vector(3 downto 0)    12 en: std_logic
//       core (entity core, architecture rtl)
//         13 acc: integer range 0 to 255   14 wide: std_logic_vector(69 downto 0)
//   pkg (package): 15 global_flag: bit
// plus, with `extra` > 0, a module "load" of `extra` bit signals with ids 1001 onwards,
// and with `extra_integers` > 0, that many 32-bit integer signals in it with ids 3001 onwards.
DesignHierarchy builtin_hierarchy(tavrin::SimulationId id, std::uint32_t extra,
                                  std::uint32_t extra_integers = 0);

// Reads a hierarchy from JSON: either a whole hierarchy object
// {"simulation_id", "name", "start_time", "root_modules"} or a bare array of
// modules, modules in the form the control channel writes them.
quarrow::Result<DesignHierarchy> load_hierarchy_json(const std::filesystem::path& path);
quarrow::Result<DesignHierarchy> parse_hierarchy_json(std::string_view text);

}  // namespace simulator_peer
