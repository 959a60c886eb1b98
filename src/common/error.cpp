#include "common/error.hpp"

#include <cstring>

namespace quarrow {

std::string Error::report() const {
    std::string out = chain_.front();
    if (chain_.size() == 1) return out;
    out += "\n\nCaused by:";
    if (chain_.size() == 2) {
        out += "\n    ";
        out += chain_[1];
        return out;
    }
    for (std::size_t i = 1; i < chain_.size(); ++i) {
        out += fmt::format("\n{:>5}: {}", i - 1, chain_[i]);
    }
    return out;
}

Error system_error(int errno_value) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(errno_value, buf, sizeof buf);
    return Error(fmt::format("{} (os error {})", text, errno_value));
}

}  // namespace quarrow
