// Helpers shared by the testbench tests: readable diagnostics in failure
// messages, and files written with given bytes or read whole.
#pragma once

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "control/protocol/from_quarrow.hpp"
#include "support/child_process.hpp"

namespace quarrow::control::protocol::from_quarrow {
// Message, file and range, for gtest's failure output.
inline void PrintTo(const Diagnostic& d, std::ostream* os) {
    *os << '"' << d.message << "\" file=" << d.file_path.value_or("-");
    if (d.range) {
        *os << " range=" << d.range->start_line << ':' << d.range->start_column << '-' << d.range->end_line
            << ':' << d.range->end_column;
    }
}
}  // namespace quarrow::control::protocol::from_quarrow

namespace quarrow::testing {

// Writes `bytes` to `name` in `dir` and returns the file's path.
inline std::filesystem::path write_file(const TempDir& dir, const std::string& name,
                                        const std::string& bytes) {
    std::filesystem::path p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
}

// The whole file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace quarrow::testing
