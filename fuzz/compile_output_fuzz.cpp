// Feeds arbitrary compiler output to the compile output parser: it must never
// crash or hang, and every diagnostic it makes must keep the parser's rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tb_manager/compile_output.hpp"

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
bool blank_ascii(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// What a message shows of the output: a message over 64 KiB keeps its start
// and gets a note of its size.
std::string_view shown_part(std::string_view message) {
    const auto at = message.find(" [message cut: the first ");
    return at == std::string_view::npos ? message : message.substr(0, at);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto diagnostics = quarrow::tb_manager::compile_output::diagnostics_from_text(text);

    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    check(diagnostics.size() <= lines + 1);

    for (const auto& d : diagnostics) {
        const std::string_view shown = shown_part(d.message);
        check(!shown.empty());
        check(!blank_ascii(d.message.front()) && !blank_ascii(d.message.back()));
        check(shown.size() <= text.size() && shown.size() <= 64 * 1024);
        if (!d.file_path) {
            // Only the whole-output fallback has no file; it stands alone.
            check(diagnostics.size() == 1 && !d.range);
            check(text.find(shown) != std::string_view::npos);
            continue;
        }
        check(d.range.has_value());
        const auto& r = *d.range;
        check(r.start_line > 0 && r.start_column > 0);
        check(r.start_line == r.end_line && r.start_column == r.end_column);
        check(!d.file_path->empty());
        check(d.file_path->find('\n') == std::string::npos && shown.find('\n') == std::string::npos);
        check(text.find(*d.file_path) != std::string_view::npos);
    }
    return 0;
}
