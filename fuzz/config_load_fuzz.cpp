// Feeds arbitrary bytes to the testbench configuration loader as a file's
// content: it must end in a configuration or a ConfigLoadError, never in a
// crash, a hang or a stack overflow, and the diagnostic of an error must point
// into the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tb_manager/config.hpp"
#include "tb_manager/errors.hpp"

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quarrow::tb_manager;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';

    auto loaded = parse_testbench_config(std::move(text), "fuzz.toml", "/ws");
    if (loaded.ok()) {
        for (const auto& [name, library] : loaded->libraries) {
            for (const auto& file : library.files) check(file.string().starts_with("/"));
        }
        return 0;
    }
    const auto* error = loaded.error().payload<TbManagerError>();
    check(error != nullptr && std::holds_alternative<TbManagerError::ConfigLoad>(error->v));
    const Diagnostic d = diagnostic_from_error(loaded.error());
    check(d.message == "parse testbench config fuzz.toml" || d.message == "read testbench config fuzz.toml");
    check(!d.file_path);
    if (d.range) {
        const auto& r = *d.range;
        check(r.start_line >= 1 && r.start_column >= 1 && r.end_line >= 1 && r.end_column >= 1);
        check(r.start_line <= lines && r.end_line <= lines);
    }
    return 0;
}
