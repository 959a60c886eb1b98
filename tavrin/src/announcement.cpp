/*
 * Builds and reads the names of marker files. The directory is TMPDIR or /tmp plus "tavrin". A
 * name joins the decimal port and the id, written as fourteen zero-padded lowercase hex digits,
 * with the ".server" suffix. parse_marker_file_name takes such a name apart again, checking the
 * suffix, the first hyphen, the id's width and the port's range before it builds a
 * SimulatorMarker.
 */
#include "tavrin/src/announcement.hpp"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace tavrin {

std::filesystem::path marker_directory() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, so the base is never an empty path that would leave a
    // relative "tavrin".
    std::filesystem::path base =
        (tmp != nullptr && *tmp != '\0') ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
    return base / "tavrin";
}

std::string marker_file_name(std::uint16_t port, SimulationId id) {
    // {:014x} pads with zeros on the left: port 50123 and id 255 give
    // "50123-000000000000ff.server".
    return fmt::format("{}-{:014x}.server", port, id);
}

std::filesystem::path marker_file_path(std::uint16_t port, SimulationId id) {
    return marker_directory() / marker_file_name(port, id);
}

std::filesystem::path marker_file_path(const std::filesystem::path& directory, std::uint16_t port,
                                       SimulationId id) {
    return directory / marker_file_name(port, id);
}

namespace {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned base, std::uint64_t max) {
    // Only the port is read here; ids go through simulation_id_from_str.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        // Stops before value * base + d could pass max. With base 10 and max 65535, "65536"
        // reaches value 6553 and digit 6; (65535 - 6) / 10 is 6552, which is below 6553, so it
        // fails.
        if (value > (max - d) / base) return std::nullopt;
        value = value * base + d;
    }
    return value;
}

}  // namespace

std::optional<SimulatorMarker> parse_marker_file_name(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    constexpr std::string_view suffix = ".server";
    if (name.size() < suffix.size() || std::string_view(name).substr(name.size() - suffix.size()) != suffix)
        return std::nullopt;
    std::string_view stem = std::string_view(name).substr(0, name.size() - suffix.size());
    // Only the first hyphen splits, so the port text never holds one and everything after it must
    // be the 14-character id, "-" included if another follows.
    auto hyphen = stem.find('-');
    if (hyphen == std::string_view::npos) return std::nullopt;
    std::string_view id_text = stem.substr(hyphen + 1);
    if (id_text.size() != 14) return std::nullopt;
    auto id = simulation_id_from_str(id_text);
    if (!id) return std::nullopt;
    // The port is checked only after the id, so a name fails for whichever part is wrong first;
    // the result is the same either way.
    auto port = parse_unsigned(stem.substr(0, hyphen), 10, 65535);
    if (!port) return std::nullopt;
    return SimulatorMarker{static_cast<std::uint16_t>(*port), *id};
}

}  // namespace tavrin
