// Texts of the testbench jobs' errors and their diagnostics.
#include "tb_manager/errors.hpp"

#include <cstdint>
#include <type_traits>

#include <fmt/format.h>

#include "common/overloaded.hpp"

namespace quarrow::tb_manager {

namespace {

// Bytes of the character that starts at `i`, by its lead byte. A byte that
// cannot start a character, or a character cut off by the end, counts as one
// byte, so that the walk below always advances.
std::size_t char_length(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    return i + n <= text.size() ? n : 1;
}

struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 1;
};

// Walks the characters from the start of the text until `limit` bytes have
// been consumed (or the text ends). A character that straddles the limit is
// consumed whole, so the position lands after it.
Position walk_to(std::string_view text, std::size_t limit) {
    Position p;
    std::size_t consumed = 0;
    while (consumed < text.size() && consumed < limit) {
        const bool line_feed = text[consumed] == '\n';
        consumed += char_length(text, consumed);
        if (line_feed) {
            ++p.line;
            p.column = 1;
        } else {
            ++p.column;
        }
    }
    return p;
}

// A shared text that was never set reads as empty.
std::string text_of(const SharedString& s) { return s ? *s : std::string(); }

}  // namespace

std::string ConfigLoadError::message() const {
    return std::visit(Overloaded{
                          [](const Read& r) { return fmt::format("read testbench config {}", r.path); },
                          [](const Parse& p) { return fmt::format("parse testbench config {}", p.path); },
                      },
                      v);
}

Error ConfigLoadError::cause() const {
    return std::visit(Overloaded{
                          [](const Read& r) { return r.source; },
                          [](const Parse& p) { return Error(p.source.message); },
                      },
                      v);
}

std::string TbManagerError::message() const {
    return std::visit(
        Overloaded{
            [](const ConfigLoad& e) { return e.error.message(); },
            [](const VunitSetup& e) { return fmt::format("failed to set up VUnit: {}", e.source.report()); },
            [](const TestDiscovery& e) {
                return fmt::format("failed to prepare test list: {}", e.source.report());
            },
            [](const Compile& e) {
                return fmt::format("failed to collect compile commands: {}", e.source.report());
            },
            [](const CompileSourceFile& e) {
                return fmt::format("failed to compile {}: {}", text_of(e.source_file), e.source.message());
            },
            [](const Sim& e) {
                return fmt::format("failed to collect simulation commands: {}", e.source.report());
            },
            [](const SimTestcase& e) {
                return fmt::format("failed to simulate {}: {}", text_of(e.testcase_name), e.source.message());
            },
            [](const SimFinish& e) {
                return fmt::format("failed to finish simulation run: {}", e.source.report());
            },
        },
        v);
}

Error TbManagerError::cause() const {
    return std::visit(
        [](const auto& e) -> Error {
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, ConfigLoad>) {
                return e.error.cause();
            } else {
                return e.source;
            }
        },
        v);
}

Diagnostic TbManagerError::to_diagnostic() const {
    if (const auto* c = std::get_if<ConfigLoad>(&v)) {
        Diagnostic d{c->error.message(), std::nullopt, std::nullopt};
        if (const auto* parse = std::get_if<ConfigLoadError::Parse>(&c->error.v)) {
            // The range points into the configuration file, which the message
            // carrying this diagnostic names; so no file path here.
            if (parse->source.span) d.range = range_from_span(parse->content, *parse->source.span);
        }
        return d;
    }
    if (const auto* c = std::get_if<CompileSourceFile>(&v)) {
        return Diagnostic{c->source.message(), text_of(c->source_file), std::nullopt};
    }
    return Diagnostic{message(), std::nullopt, std::nullopt};
}

Error TbManagerError::into_error() && {
    std::string text = message();
    Error error = cause().context(std::move(text));
    return std::move(error).with_payload(std::move(*this));
}

Diagnostic diagnostic_from_error(const Error& error) {
    if (const auto* tb = error.payload<TbManagerError>()) return tb->to_diagnostic();
    return Diagnostic{error.message(), std::nullopt, std::nullopt};
}

DiagnosticRange range_from_span(std::string_view content, ByteSpan span) {
    const Position start = walk_to(content, span.start);
    const Position end = walk_to(content, span.end == 0 ? 0 : span.end - 1);
    return DiagnosticRange{start.line, start.column, end.line, end.column};
}

}  // namespace quarrow::tb_manager
