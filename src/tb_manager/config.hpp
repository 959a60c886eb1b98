// A workspace's testbench configuration: the TOML file that names the VHDL
// libraries with their source files and the simulator options. It is read
// afresh by every job that needs it; nothing of it is kept between requests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"

namespace quarrow::tb_manager {

struct LibraryConfig {
    // In file order, each already joined to the workspace root.
    std::vector<std::filesystem::path> files;
    friend bool operator==(const LibraryConfig&, const LibraryConfig&) = default;
};

struct TestbenchConfig {
    // Keyed by library name; the iteration order is unspecified.
    std::unordered_map<std::string, LibraryConfig> libraries;
    // Simulator options, in file order.
    std::vector<std::string> options;
    friend bool operator==(const TestbenchConfig&, const TestbenchConfig&) = default;
};

// Reads and parses the configuration at `config_path` (a relative path is
// taken from the working folder) and joins every source file to
// `workspace_root`. A failure is the general error made from
// TbManagerError::ConfigLoad (tb_manager/errors.hpp) with a ConfigLoadError
// inside: Read when the file cannot be read or is not UTF-8, Parse when it is
// not TOML or not a configuration's shape (with the byte span of the offending
// part when it is known).
Result<TestbenchConfig> load_testbench_config(const std::filesystem::path& config_path,
                                              const std::filesystem::path& workspace_root);

// The second half of load_testbench_config: `text` as the content of the
// configuration at `path` (the name its errors carry). A text that nests tables,
// arrays and dotted keys too deeply for the TOML reader is refused before the
// reader sees it, with a parse error of its own at the offending byte.
Result<TestbenchConfig> parse_testbench_config(std::string text, const std::string& path,
                                               const std::filesystem::path& workspace_root);

// A source file entry joined to the workspace root: an absolute entry replaces
// the root; otherwise root, "/" and entry, with no "/" added when the root is
// empty or already ends with one. Nothing is normalised.
std::filesystem::path join_workspace_path(std::string_view root, std::string_view entry);

}  // namespace quarrow::tb_manager
