// Feeds arbitrary frame texts to the control request reader and checks the
// JSON reader and writer against each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "control/protocol/to_quarrow.hpp"
#include "json/json.hpp"

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto request = quarrow::control::protocol::ControlMessageToQuarrow::deserialize(text);
    if (request.ok()) {
        (void)request->debug();
        // An accepted request is well-formed JSON.
        check(quarrow::json::parse(text).ok());
    } else {
        // One line of error text.
        check(request.error().message().find('\n') == std::string::npos);
    }

    auto value = quarrow::json::parse(text);
    if (value.ok()) {
        // What the writer makes of a parsed value reads back to the same value
        // and is written the same way again.
        const std::string written = quarrow::json::to_string(*value);
        auto again = quarrow::json::parse(written);
        check(again.ok());
        check(*again == *value || written.find("NaN") != std::string::npos);
        check(quarrow::json::to_string(*again) == written);
    } else {
        check(value.error().message().find('\n') == std::string::npos);
    }
    return 0;
}
