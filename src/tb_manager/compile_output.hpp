// Turns the output of a failed compile command into diagnostics for the front
// end: one per line of the form FILE:LINE:COLUMN:error: MESSAGE (or :warning:
// or :note:), else the whole output as one message, else the failure itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "tb_manager/errors.hpp"

namespace quarrow::tb_manager::compile_output {

// The diagnostics of a failed compile command; never empty.
//
// `output_file` is the command's output file, or nullopt when that file could
// not be created or truncated for this run: whatever it holds then is left
// from an earlier run and must not be shown. A missing, unreadable, non-UTF-8
// or blank file, or one that is not a regular file, gives the fallback
// diagnostic (see below). The file is read up to its first MiB, never changed.
std::vector<Diagnostic> parse_compile_output(const std::optional<std::filesystem::path>& output_file,
                                             Error failure, SharedString source_file);

// The fallback: the diagnostic of TbManagerError::CompileSourceFile, which is
// the failure's outermost message with the source file as its file.
Diagnostic compile_failure_diagnostic(Error failure, SharedString source_file);

// The diagnostics of an output text: one per matching line, in line order;
// when no line matches, the whole text trimmed as one message without file
// or range; nothing when the text is blank. Any bytes are accepted. A message
// longer than 64 KiB keeps its first 64 KiB (whole characters) and a note that
// it was cut; `left_out` counts the bytes of the output beyond `text` (a file
// read only in part), which the whole-text message lacks.
std::vector<Diagnostic> diagnostics_from_text(std::string_view text, std::uint64_t left_out = 0);

}  // namespace quarrow::tb_manager::compile_output
