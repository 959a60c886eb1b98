// Errors of the testbench jobs (configuration loading, VUnit work, compiling,
// simulating) and their conversion into the diagnostics shown to the front end.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "control/protocol/from_quarrow.hpp"

namespace quarrow::tb_manager {

using control::protocol::Diagnostic;
using control::protocol::DiagnosticRange;
using control::protocol::SharedString;

// A half-open range [start, end) of byte offsets into a text.
struct ByteSpan {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

// What the TOML reader reported: its message and, when it knows one, the
// bytes of the text that the error is about.
struct TomlError {
    std::string message;
    std::optional<ByteSpan> span;
};

// Why a testbench configuration could not be loaded.
struct ConfigLoadError {
    // The file is missing, unreadable or not UTF-8.
    struct Read {
        std::string path;
        Error source;
    };
    // The text is not TOML, or not a configuration's shape.
    struct Parse {
        std::string path;
        TomlError source;
        std::string content;  // the whole text that was parsed
    };
    std::variant<Read, Parse> v;

    // "read testbench config PATH" or "parse testbench config PATH"; the cause
    // is not part of it.
    std::string message() const;
    // The I/O error, or the TOML reader's message as an error.
    Error cause() const;
};

// The testbench jobs' error. Each variant but ConfigLoad wraps the general
// error that caused it; ConfigLoad's cause is its ConfigLoadError's cause.
struct TbManagerError {
    struct ConfigLoad {
        ConfigLoadError error;
    };
    struct VunitSetup {
        Error source;
    };
    struct TestDiscovery {
        Error source;
    };
    struct Compile {
        Error source;
    };
    struct CompileSourceFile {
        SharedString source_file;
        Error source;
    };
    struct Sim {
        Error source;
    };
    struct SimTestcase {
        SharedString testcase_name;
        Error source;
    };
    struct SimFinish {
        Error source;
    };
    using Variant = std::variant<ConfigLoad, VunitSetup, TestDiscovery, Compile, CompileSourceFile, Sim,
                                 SimTestcase, SimFinish>;
    Variant v;

    // The error's own text. The set-up, discovery, collection and finishing
    // variants embed their cause's full report; the per-file and per-testcase
    // variants only its outermost message.
    std::string message() const;
    Error cause() const;

    // The diagnostic the front end is shown for this error.
    Diagnostic to_diagnostic() const;

    // The general error made from this one: message() over the cause's chain,
    // with this value attached for diagnostic_from_error to find.
    Error into_error() &&;
};

// The diagnostic for any job error: a TbManagerError inside it (also under
// context texts added later) gives that error's diagnostic; anything else
// gives its outermost message alone.
Diagnostic diagnostic_from_error(const Error& error);

// Lines and columns (from 1, columns counting characters, not bytes) of the
// first and last character of `span` in `content`. A span past the text's end
// stops at the end; an empty text gives 1:1 to 1:1.
DiagnosticRange range_from_span(std::string_view content, ByteSpan span);

}  // namespace quarrow::tb_manager
