// Announcement (marker) files: a simulator that is ready to be observed
// creates "<port>-<id as 14 lowercase hex digits>.server" in the directory
// "tavrin" of the temporary directory; the file's content is never read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tavrin/src/time.hpp"

namespace tavrin {

struct SimulatorMarker {
    std::uint16_t port = 0;
    SimulationId simulation_id = 0;
    friend bool operator==(const SimulatorMarker&, const SimulatorMarker&) = default;
};

// TMPDIR when set and not empty, else /tmp; joined with "tavrin". Not created.
std::filesystem::path marker_directory();

// "50123-00000000000001.server" for port 50123 and id 1.
std::string marker_file_name(std::uint16_t port, SimulationId id);

std::filesystem::path marker_file_path(std::uint16_t port, SimulationId id);
std::filesystem::path marker_file_path(const std::filesystem::path& directory, std::uint16_t port,
                                       SimulationId id);

// Reads the last component of `path` as a marker file name: the port (an
// optional "+", decimal digits, at most 65535), the first "-", exactly 14
// hexadecimal digits (either case, optional "+") naming an id in
// 1 to 2^53 - 1, and ".server". Anything else gives nothing.
std::optional<SimulatorMarker> parse_marker_file_name(const std::filesystem::path& path);

}  // namespace tavrin
