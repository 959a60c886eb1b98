#include "common/error.hpp"

#include <cstring>

namespace quarrow {

namespace {

// Appends `text` with every line after its first preceded by `indent`.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    std::size_t from = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', from)) {
        out.append(text.substr(from, nl + 1 - from));
        out.append(indent);
        from = nl + 1;
    }
    out.append(text.substr(from));
}

}  // namespace

std::string Error::report() const {
    std::string out = chain_.front();
    if (chain_.size() == 1) return out;
    out += "\n\nCaused by:";
    if (chain_.size() == 2) {
        out += "\n    ";
        append_indented(out, chain_[1], "    ");
        return out;
    }
    for (std::size_t i = 1; i < chain_.size(); ++i) {
        out += fmt::format("\n{:>5}: ", i - 1);
        append_indented(out, chain_[i], "       ");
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
