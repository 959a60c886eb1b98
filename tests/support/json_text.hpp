// Building large JSON texts for tests and benchmarks of hostile requests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarrow::testing {

// `count` copies of `item`, comma-separated: the inside of a JSON array.
inline std::string repeated(std::string_view item, std::size_t count) {
    std::string out;
    out.reserve(count * (item.size() + 1));
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ',';
        out += item;
    }
    return out;
}

}  // namespace quarrow::testing
