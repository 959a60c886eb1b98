// The design hierarchy's wire form, and diagnostic-form helpers, for the message codec.
#pragma once

#include <string>

#include "tavrin/src/design_hierarchy.hpp"
#include "tavrin/src/wire.hpp"

namespace tavrin::detail {

bool read_design_hierarchy(wire::Reader& r, DesignHierarchy& out);
void write_design_hierarchy(wire::Writer& w, const DesignHierarchy& h);

// Diagnostic-form helpers shared by the message and hierarchy texts.
void append_debug_string(std::string& out, std::string_view text);
void append_debug_time(std::string& out, LogicalTime t);

}  // namespace tavrin::detail
