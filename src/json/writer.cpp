// The compact writer and the quoted texts of strings.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "json/json.hpp"
#include "json/utf8.hpp"

namespace quarrow::json {

// ---------------------------------------------------------------------------
// String texts
// ---------------------------------------------------------------------------

void append_debug_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        // An invalid byte becomes kReplacement and the scan moves on by one byte only, so a valid
        // sequence right after it is still kept.
        const std::size_t len = utf8_sequence(s, i);
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        const std::uint32_t cp = decode_utf8(s, i, len);
        // Unlike append_string, NUL becomes \0 and other controls use the braced form below, so
        // the result is not JSON.
        switch (cp) {
            case 0:
                out += "\\0";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
                } else {
                    // Printable characters, multi-byte ones included, are copied as their original
                    // bytes.
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
}

std::string debug_string(std::string_view s) {
    std::string out;
    append_debug_string(out, s);
    return out;
}

void append_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the pending run of bytes copied unchanged
    std::size_t i = 0;
    // Copies the pending unchanged bytes from run up to i in one append; it must run before any
    // escape or replacement is written so the output keeps the input order.
    auto flush = [&] { out.append(s.data() + run, i - run); };
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Printable ASCII, 0x7F included, joins the run without escaping.
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t len = utf8_sequence(s, i);
            if (len != 0) {
                i += len;
                continue;
            }
            // Invalid UTF-8 would make the whole text frame invalid.
            flush();
            out += kReplacement;
            // The run restarts just after the replaced byte.
            run = ++i;
            continue;
        }
        flush();
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case 0x08:
                out += "\\b";
                break;
            case 0x09:
                out += "\\t";
                break;
            case 0x0A:
                out += "\\n";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case 0x0D:
                out += "\\r";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
        // The escaped byte is left out of the next run.
        run = ++i;
    }
    // Copies whatever run is still pending at the end of s.
    flush();
    out += '"';
}

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

void Writer::before_value() {
    // A value right after key() takes no comma, since key() already placed it; at top level, with
    // first_ empty, no comma is written. first_ holds one flag per open container, true until its
    // first entry.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
}

Writer& Writer::begin_object() {
    before_value();
    out_ += '{';
    first_.push_back(true);
    return *this;
}
Writer& Writer::end_object() {
    // The end calls only pop the innermost flag, so begin and end calls must nest in order.
    out_ += '}';
    first_.pop_back();
    return *this;
}
Writer& Writer::begin_array() {
    before_value();
    out_ += '[';
    first_.push_back(true);
    return *this;
}
Writer& Writer::end_array() {
    out_ += ']';
    first_.pop_back();
    return *this;
}
// A key does the comma step itself and then sets after_key_ so its value adds none, giving
// {"a":1,"b":2}.
Writer& Writer::key(std::string_view k) {
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
    append_string(out_, k);
    out_ += ':';
    after_key_ = true;
    return *this;
}
Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}
Writer& Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}
Writer& Writer::u64(std::uint64_t u) {
    before_value();
    // 24 bytes hold the longest result, 20 digits for the uint64 maximum or a sign and 19 digits
    // for the int64 minimum, so to_chars has room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, u);
    out_.append(buf, r.ptr);
    return *this;
}
Writer& Writer::i64(std::int64_t i) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
    return *this;
}
Writer& Writer::f64(double d) {
    before_value();
    append_f64(out_, d);
    return *this;
}
Writer& Writer::string(std::string_view s) {
    before_value();
    append_string(out_, s);
    return *this;
}
Writer& Writer::u64_string(std::uint64_t u) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, u);
    // Digits and a sign need no escaping, so the number is quoted directly, e.g. 42 gives "42".
    out_ += '"';
    out_.append(buf, r.ptr);
    out_ += '"';
    return *this;
}
Writer& Writer::i64_string(std::int64_t i) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_ += '"';
    out_.append(buf, r.ptr);
    out_ += '"';
    return *this;
}
Writer& Writer::raw(std::string_view json) {
    before_value();
    // The text goes in verbatim after the comma step; it is not checked to be JSON.
    out_ += json;
    return *this;
}
Writer& Writer::value(const Value& v) {
    // Recurses into arrays and objects, so the nesting depth of v sets the recursion depth.
    switch (v.type()) {
        case Type::Null:
            return null();
        case Type::Bool:
            return boolean(v.as_bool());
        case Type::Unsigned:
            return u64(v.as_unsigned());
        case Type::Negative:
            return i64(v.as_negative());
        case Type::Float:
            return f64(v.as_float());
        case Type::String:
            return string(v.as_string());
        case Type::Array:
            begin_array();
            for (const Value& e : v.as_array()) value(e);
            return end_array();
        case Type::Object:
            begin_object();
            for (const Member& m : v.as_object()) {
                key(m.key);
                value(m.value);
            }
            return end_object();
    }
    return *this;
}

std::string to_string(const Value& v) {
    std::string out;
    // The Writer appends into out, which holds the compact text once value returns.
    Writer(out).value(v);
    return out;
}

}  // namespace quarrow::json
