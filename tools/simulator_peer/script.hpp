// Script mode: a file of steps, one per line, for fault tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tavrin/src/design_hierarchy.hpp"

namespace simulator_peer {

struct ScriptStep {
    enum class Kind {
        SendBinary,   // send-hex, send <message>
        SendText,     // send-text
        Expect,       // expect <hex> [within <ms>]
        ExpectDebug,  // expect-debug <text> (the decoded message's diagnostic text)
        ExpectAny,    // expect-any [within <ms>]
        ExpectNone,   // expect-none <ms>
        ExpectClose,  // expect-close [within <ms>]
        Sleep,        // sleep <ms>
        Close,        // close [code]
        Drop,         // drop
        Serve,        // serve: behave as the simulator from here on
    };
    Kind kind = Kind::Sleep;
    int line = 0;
    std::vector<std::uint8_t> bytes;
    std::string text;
    std::chrono::milliseconds time{5000};
    std::uint16_t code = 1000;
    std::string source;  // the line as written, for messages
};

// Parses a script; "send hierarchy" encodes `hierarchy`.
quarrow::Result<std::vector<ScriptStep>> parse_script(std::string_view text,
                                                      const tavrin::DesignHierarchy& hierarchy);

}  // namespace simulator_peer
