// The texts of numbers: the shortest digits of a double and its JSON and debug forms.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "json/json.hpp"

namespace quarrow::json {

// ---------------------------------------------------------------------------
// Number texts
// ---------------------------------------------------------------------------

namespace {

// Writes the exponent as a bare signed integer, so -7 gives "e-7" and 16 gives "e16", with no plus
// sign and no padding.
void append_exponent(std::string& out, int e) { fmt::format_to(std::back_inserter(out), "e{}", e); }

}  // namespace

// With no precision given, to_chars in scientific form writes the shortest digits that read back
// to the same double. For example, 1234.5 becomes "1.2345e+03", which yields digits "12345" and
// point 4, meaning 0.12345 times ten to the fourth.
ShortestDigits shortest_digits(double d) {
    ShortestDigits out;
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t i = 0;
    if (s[i] == '-') {
        out.negative = true;
        ++i;
    }
    for (; i < s.size() && s[i] != 'e'; ++i) {
        if (s[i] != '.') out.digits[out.length++] = s[i];
    }
    int exp = 0;
    if (i < s.size()) {
        std::string_view e = s.substr(i + 1);
        // from_chars does not accept a leading plus sign, so it is removed before the exponent is
        // read.
        if (!e.empty() && e[0] == '+') e.remove_prefix(1);
        std::from_chars(e.data(), e.data() + e.size(), exp);
    }
    // Drop trailing zeros of the mantissa (to_chars gives none, but zero is "0").
    while (out.length > 1 && out.digits[out.length - 1] == '0') --out.length;
    // The scientific exponent counts the digits after the first one, so adding one gives the
    // digits before the point. For example, 0.00123 is "1.23e-03", so exp is -3 and point is -2.
    out.point = exp + 1;
    return out;
}

void append_f64(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    ShortestDigits dec = shortest_digits(d);
    if (dec.negative) out += '-';
    const int n = dec.length;
    const int kk = dec.point;  // digits before the point
    const int k = kk - n;      // exponent of the integer made of the digits
    std::string_view digits(dec.digits, static_cast<std::size_t>(n));
    // Whole numbers of up to 16 digits print plainly: 1e15 has n 1, kk 16 and k 15, giving
    // "1000000000000000.0", while 1e16 has kk 17 and falls to "1e16".
    if (0 <= k && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (n == 1) {
        out += digits;
        append_exponent(out, kk - 1);
    } else {
        out += digits[0];
        out += '.';
        out += digits.substr(1);
        append_exponent(out, kk - 1);
    }
}

std::string format_f64(double d) {
    std::string out;
    append_f64(out, d);
    return out;
}

std::string format_f64_debug(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    ShortestDigits dec = shortest_digits(d);
    std::string out;
    if (dec.negative) out += '-';
    std::string_view digits(dec.digits, static_cast<std::size_t>(dec.length));
    const double a = std::fabs(d);
    // The plain form covers a narrower range than in append_f64: 1e-5 gives "1e-5" here but
    // "0.00001" in JSON text. Negative zero gives "-0.0" because its sign is kept.
    if ((a != 0.0 && a < 1e-4) || a >= 1e16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        append_exponent(out, dec.point - 1);
        return out;
    }
    const int kk = dec.point;
    const int n = dec.length;
    if (d == 0.0) {
        out += "0.0";
    } else if (kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (kk >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - n), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    }
    return out;
}

}  // namespace quarrow::json
