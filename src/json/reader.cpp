// The strict reader: values, raw values, typed readers and their error texts.
#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "json/json.hpp"
#include "json/utf8.hpp"

namespace quarrow::json {

// ---------------------------------------------------------------------------
// Value
// ---------------------------------------------------------------------------

Value::Value() noexcept = default;
// Holds the same state as the default constructor, which parse_at also uses for null.
Value::Value(std::nullptr_t) noexcept {}
Value::Value(bool b) noexcept : type_(Type::Bool) { scalar_.b = b; }
Value::Value(std::uint64_t u) noexcept : type_(Type::Unsigned) { scalar_.u = u; }
// parse_number gives this only integers from -2^63 to -1, so an integer it reads is Unsigned
// exactly when it is zero or above.
Value Value::negative(std::int64_t i) noexcept {
    Value v;
    v.type_ = Type::Negative;
    v.scalar_.i = i;
    return v;
}
Value::Value(double d) noexcept : type_(Type::Float) { scalar_.d = d; }
Value::Value(std::string s) noexcept : type_(Type::String), string_(std::move(s)) {}
Value::Value(Array a) noexcept : type_(Type::Array), array_(std::move(a)) {}
Value::Value(Object o) noexcept : type_(Type::Object), object_(std::move(o)) {}
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// Precondition: the value is a Bool. The assert is the only check, and each accessor below holds
// the same rule for its own type.
bool Value::as_bool() const {
    assert(type_ == Type::Bool);
    return scalar_.b;
}
std::uint64_t Value::as_unsigned() const {
    assert(type_ == Type::Unsigned);
    return scalar_.u;
}
std::int64_t Value::as_negative() const {
    assert(type_ == Type::Negative);
    return scalar_.i;
}
double Value::as_float() const {
    assert(type_ == Type::Float);
    return scalar_.d;
}
// Widens any of the three number types; integers beyond 2^53 may round to the nearest double.
double Value::as_double() const {
    switch (type_) {
        case Type::Unsigned:
            return static_cast<double>(scalar_.u);
        case Type::Negative:
            return static_cast<double>(scalar_.i);
        case Type::Float:
            return scalar_.d;
        default:
            assert(false && "not a number");
            return 0.0;
    }
}
const std::string& Value::as_string() const {
    assert(type_ == Type::String);
    return string_;
}
const Array& Value::as_array() const {
    assert(type_ == Type::Array);
    return array_;
}
const Object& Value::as_object() const {
    assert(type_ == Type::Object);
    return object_;
}
Array& Value::as_array() {
    assert(type_ == Type::Array);
    return array_;
}
Object& Value::as_object() {
    assert(type_ == Type::Object);
    return object_;
}

// Types must match first, so Unsigned 1 and Float 1.0 are unequal. Floats compare with ==, so NaN
// never equals itself and 0.0 equals -0.0.
bool operator==(const Value& a, const Value& b) {
    if (a.type_ != b.type_) return false;
    switch (a.type_) {
        case Type::Null:
            return true;
        case Type::Bool:
            return a.scalar_.b == b.scalar_.b;
        case Type::Unsigned:
            return a.scalar_.u == b.scalar_.u;
        case Type::Negative:
            return a.scalar_.i == b.scalar_.i;
        case Type::Float:
            return a.scalar_.d == b.scalar_.d;
        case Type::String:
            return a.string_ == b.string_;
        case Type::Array:
            return a.array_ == b.array_;
        case Type::Object:
            return a.object_ == b.object_;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Error texts
// ---------------------------------------------------------------------------

namespace {
// Names and tags in error texts stay on one line.
std::string one_line(std::string_view s) {
    // Text free of control bytes and DEL passes unchanged. Otherwise the escaped form from
    // debug_string is used, with its first and last characters, the added quotes, removed.
    if (std::none_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return std::string(s);
    std::string quoted = debug_string(s);
    return quoted.substr(1, quoted.size() - 2);
}
}  // namespace

// Gives the phrase that follows "invalid type:" or "invalid value:". Floats go through format_f64,
// so 2.0 shows as 2.0 rather than 2.
std::string describe(const Value& v) {
    switch (v.type()) {
        case Type::Null:
            return "null";
        case Type::Bool:
            return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Type::Unsigned:
            return fmt::format("integer `{}`", v.as_unsigned());
        case Type::Negative:
            return fmt::format("integer `{}`", v.as_negative());
        case Type::Float:
            return fmt::format("floating point `{}`", format_f64(v.as_float()));
        case Type::String:
            return "string " + debug_string(v.as_string());
        case Type::Array:
            return "sequence";
        case Type::Object:
            return "map";
    }
    return "null";
}

std::string invalid_type_text(std::string_view description, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", description, expected);
}
// For example, a true value with expected "a string" gives "invalid type: boolean true, expected a
// string" with the value in backquotes.
std::string invalid_type(const Value& v, std::string_view expected) {
    return invalid_type_text(describe(v), expected);
}
std::string invalid_value_text(std::string_view description, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", description, expected);
}
std::string invalid_value(const Value& v, std::string_view expected) {
    return invalid_value_text(describe(v), expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", one_line(name)); }
std::string duplicate_field(std::string_view name) {
    return fmt::format("duplicate field `{}`", one_line(name));
}
// Only the tag is made one-line; the listed variants are written as given. With three variants a,
// b and c, the text ends "expected one of" followed by the three names, each in backquotes and
// separated by commas.
std::string unknown_variant(std::string_view tag, std::span<const std::string_view> variants) {
    std::string out = fmt::format("unknown variant `{}`, ", one_line(tag));
    switch (variants.size()) {
        case 0:
            out += "there are no variants";
            break;
        case 1:
            fmt::format_to(std::back_inserter(out), "expected `{}`", variants[0]);
            break;
        case 2:
            fmt::format_to(std::back_inserter(out), "expected `{}` or `{}`", variants[0], variants[1]);
            break;
        default:
            out += "expected one of ";
            for (std::size_t i = 0; i < variants.size(); ++i) {
                if (i > 0) out += ", ";
                fmt::format_to(std::back_inserter(out), "`{}`", variants[i]);
            }
    }
    return out;
}
std::string elements_in_sequence(std::size_t n) {
    return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}
// Pluralises by count: a name Point gives "Point with 1 element" but "Point with 2 elements".
std::string with_elements(std::string_view name, std::size_t n) {
    return fmt::format("{} with {} element{}", name, n, n == 1 ? "" : "s");
}

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

namespace {
constexpr bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string Reader::position_suffix(std::size_t examined) const {
    examined = std::min(examined, text_.size());
    std::string_view before = text_.substr(0, examined);
    const auto nl = before.rfind('\n');
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    const auto line =
        1 + static_cast<std::size_t>(
                std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    return fmt::format(" at line {} column {}", line, examined - line_start);
}

std::string Reader::error_here(std::string_view message) const {
    return std::string(message) + position_suffix(pos_);
}

// Counts bytes up to pos_, for use once the offending byte has been consumed.
Failure Reader::err(std::string_view message) const { return fail(error_here(message)); }

// Counts one byte more, for when the offending byte still sits at pos_, so both err and peek_err
// point at that byte.
Failure Reader::peek_err(std::string_view message) const {
    return fail(std::string(message) + position_suffix(pos_ + 1));
}

// Leaves pos_ on the first byte that is not JSON whitespace and returns that byte without
// consuming it, or nullopt at the end of the text.
std::optional<char> Reader::skip_ws() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
    if (pos_ == text_.size()) return std::nullopt;
    return text_[pos_];
}

// depth is the caller's own copy, passed by value into each nested parse_at or skip_at, so a level
// is released on return without any decrement. The check runs while pos_ is still on the bracket,
// so the error names the bracket.
Result<void> Reader::enter(std::size_t& depth) {
    if (depth + 1 > kMaxDepth) return peek_err("recursion limit exceeded");
    ++depth;
    return {};
}

// Called after the first letter is consumed. A mismatch is reported just past the wrong byte, and
// "nul" at the end of the text is an EOF error.
Result<void> Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ == text_.size()) return err("EOF while parsing a value");
        if (text_[pos_++] != expected) return err("expected ident");
    }
    return {};
}

Result<std::string> Reader::parse_string_body() {
    std::string out;
    QUARROW_TRY(scan_string_body(&out));
    return out;
}

// Starts after the opening quote and ends after the closing one. With out null it only checks the
// string, which is what skip_at needs.
Result<void> Reader::scan_string_body(std::string* out) {
    // Appends to the decoded text, when one is asked for.
    const auto put = [out](char c) {
        if (out) *out += c;
    };
    for (;;) {
        // Copy the run of plain bytes at once.
        std::size_t start = pos_;
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            // A quote, a backslash or any byte below 0x20 ends a run; DEL and other ASCII bytes
            // stay in it.
            if (c == '"' || c == '\\' || c < 0x20) break;
            if (c < 0x80) {
                ++pos_;
                continue;
            }
            // A zero length marks bytes that do not form a valid UTF-8 sequence. pos_ moves one
            // byte so the error points at the bad byte.
            const std::size_t len = utf8_sequence(text_, pos_);
            if (len == 0) {
                ++pos_;
                return err("invalid unicode code point");
            }
            pos_ += len;
        }
        if (out) out->append(text_.data() + start, pos_ - start);
        if (pos_ == text_.size()) return err("EOF while parsing a string");
        const char c = text_[pos_++];
        if (c == '"') return {};
        if (c != '\\') return err("control character (\\u0000-\\u001F) found while parsing a string");
        if (pos_ == text_.size()) return err("EOF while parsing a string");
        const char e = text_[pos_++];
        switch (e) {
            case '"':
                put('"');
                break;
            case '\\':
                put('\\');
                break;
            case '/':
                put('/');
                break;
            case 'b':
                put('\b');
                break;
            case 'f':
                put('\f');
                break;
            case 'n':
                put('\n');
                break;
            case 'r':
                put('\r');
                break;
            case 't':
                put('\t');
                break;
            case 'u': {
                auto hex4 = [&]() -> Result<std::uint32_t> {
                    // With fewer than four bytes left, pos_ moves to the end so the EOF error
                    // reports the end of the text. A non-hex byte is reported after it is
                    // consumed.
                    if (pos_ + 4 > text_.size()) {
                        pos_ = text_.size();
                        return err("EOF while parsing a string");
                    }
                    std::uint32_t n = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int v = hex_val(text_[pos_++]);
                        if (v < 0) return err("invalid escape");
                        n = (n << 4) | static_cast<std::uint32_t>(v);
                    }
                    return n;
                };
                auto n1 = hex4();
                if (!n1.ok()) return fail(std::move(n1).error());
                std::uint32_t cp = *n1;
                // A low surrogate with no high surrogate before it is refused.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return err("lone leading surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ == text_.size()) return err("EOF while parsing a string");
                    if (text_[pos_] != '\\') {
                        ++pos_;
                        return err("unexpected end of hex escape");
                    }
                    ++pos_;
                    if (pos_ == text_.size()) return err("EOF while parsing a string");
                    if (text_[pos_] != 'u') {
                        ++pos_;
                        return err("unexpected end of hex escape");
                    }
                    ++pos_;
                    auto n2 = hex4();
                    if (!n2.ok()) return fail(std::move(n2).error());
                    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return err("lone leading surrogate in hex escape");
                    cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
                }
                if (out) append_utf8(*out, cp);
                break;
            }
            default:
                return err("invalid escape");
        }
    }
}

// Follows the JSON number grammar: "01" and a lone "-" are refused, and "1." and "1e" fail for
// lack of a digit after the point or the exponent mark.
Result<Value> Reader::parse_number() {
    // At '-' or a digit.
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ == text_.size()) return err("EOF while parsing a value");
    const char first = text_[pos_++];
    if (!is_digit(first)) return err("invalid number");
    bool is_float = false;
    if (first == '0') {
        // The digit after a leading zero is still unconsumed, hence peek_err.
        if (pos_ < text_.size() && is_digit(text_[pos_])) return peek_err("invalid number");
    } else {
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (pos_ == text_.size()) return peek_err("EOF while parsing a value");
        if (!is_digit(text_[pos_])) return peek_err("invalid number");
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ == text_.size()) return err("EOF while parsing a value");
        if (!is_digit(text_[pos_++])) return err("invalid number");
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    std::string_view token = text_.substr(start, pos_ - start);
    // Integers without a point or exponent stay exact where they fit. 18446744073709551615 is
    // Unsigned, 18446744073709551616 overflows from_chars and is read as the double
    // 1.8446744073709552e19, and -9223372036854775808 is Negative.
    if (!is_float) {
        std::string_view digits = negative ? token.substr(1) : token;
        std::uint64_t u = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
        if (ec == std::errc() && p == digits.data() + digits.size()) {
            if (!negative) return Value(u);
            // "-0" and values below the signed range are floating point.
            if (u != 0 && u <= std::uint64_t{1} << 63) {
                // 2^63 cannot be negated within int64, so its negation is taken directly as the
                // minimum.
                return Value::negative(u == (std::uint64_t{1} << 63)
                                           ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(u));
            }
        }
        // Beyond 64 bits: read as floating point.
    }
    double d = 0.0;
    auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
    // On overflow strtod returns infinity, which the finite check below refuses. On underflow it
    // returns a value no larger than the smallest normal double, which is kept. So 1e400 fails
    // while 1e-400 is accepted.
    if (ec == std::errc::result_out_of_range) {
        // Overflow and underflow alike land here; only overflow is refused.
        std::string copy(token);
        d = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || p != token.data() + token.size()) {
        return err("invalid number");
    }
    if (!std::isfinite(d)) return err("number out of range");
    return Value(d);
}

// Called after the opening brace is consumed; returns after the closing one. An empty Stop means
// go on, and a filled one holds the failure that ends the walk. on_key sees the decoded key before
// the colon is checked, and on_value runs with the colon consumed and must consume the member's
// value itself.
template <typename OnKey, typename OnValue>
Reader::Stop Reader::read_members(OnKey&& on_key, OnValue&& on_value) {
    for (bool first = true;; first = false) {
        auto n = skip_ws();
        if (!n) return peek_err("EOF while parsing an object");
        if (*n == '}') {
            ++pos_;
            return std::nullopt;
        }
        if (!first) {
            if (*n != ',') return peek_err("expected `,` or `}`");
            ++pos_;
            n = skip_ws();
            if (!n) return peek_err("EOF while parsing a value");
            // So {"a":1,} is refused at the closing brace.
            if (*n == '}') return peek_err("trailing comma");
        }
        if (*n != '"') return peek_err("key must be a string");
        ++pos_;
        auto key = parse_string_body();
        if (!key.ok()) return fail(std::move(key).error());
        if (Stop stop = on_key(*key)) return stop;
        auto colon = skip_ws();
        if (!colon) return peek_err("EOF while parsing an object");
        if (*colon != ':') return peek_err("expected `:`");
        ++pos_;
        if (Stop stop = on_value(std::move(key).value())) return stop;
    }
}

// The same walk for arrays, after the opening bracket. on_element gets the zero-based index and
// must consume exactly one element.
template <typename OnElement>
Reader::Stop Reader::read_elements(OnElement&& on_element) {
    for (std::size_t index = 0;; ++index) {
        auto n = skip_ws();
        if (!n) return peek_err("EOF while parsing a list");
        if (*n == ']') {
            ++pos_;
            return std::nullopt;
        }
        if (index > 0) {
            if (*n != ',') return peek_err("expected `,` or `]`");
            ++pos_;
            n = skip_ws();
            if (!n) return peek_err("EOF while parsing a value");
            if (*n == ']') return peek_err("trailing comma");
        }
        if (Stop stop = on_element(index)) return stop;
    }
}

// depth counts the containers already open around this value.
Result<Value> Reader::parse_at(std::size_t depth) {
    auto c = skip_ws();
    if (!c) return peek_err("EOF while parsing a value");
    switch (*c) {
        case 'n':
            ++pos_;
            QUARROW_TRY(parse_ident("ull"));
            return Value();
        case 't':
            ++pos_;
            QUARROW_TRY(parse_ident("rue"));
            return Value(true);
        case 'f':
            ++pos_;
            QUARROW_TRY(parse_ident("alse"));
            return Value(false);
        case '"': {
            ++pos_;
            auto s = parse_string_body();
            if (!s.ok()) return fail(std::move(s).error());
            return Value(std::move(s).value());
        }
        case '[': {
            QUARROW_TRY(enter(depth));
            ++pos_;
            Array items;
            // The nested parse_at receives the depth that enter just raised.
            if (Stop stop = read_elements([&](std::size_t) -> Stop {
                    auto v = parse_at(depth);
                    if (!v.ok()) return fail(std::move(v).error());
                    items.push_back(std::move(v).value());
                    return std::nullopt;
                }))
                return std::move(*stop);
            return Value(std::move(items));
        }
        case '{': {
            QUARROW_TRY(enter(depth));
            ++pos_;
            Object members;
            // Keys are not checked here, so duplicate keys are all kept, in document order.
            if (Stop stop = read_members([](const std::string&) -> Stop { return std::nullopt; },
                                         [&](std::string key) -> Stop {
                                             auto v = parse_at(depth);
                                             if (!v.ok()) return fail(std::move(v).error());
                                             members.push_back(Member{std::move(key), std::move(v).value()});
                                             return std::nullopt;
                                         }))
                return std::move(*stop);
            return Value(std::move(members));
        }
        default:
            if (*c == '-' || is_digit(*c)) return parse_number();
            return peek_err("expected value");
    }
}

// Checks one value and returns the exact slice of text it spans, from its first byte to just past
// its last. It builds no strings or containers.
Result<std::string_view> Reader::skip_at(std::size_t depth) {
    auto c = skip_ws();
    if (!c) return peek_err("EOF while parsing a value");
    const std::size_t start = pos_;
    const auto taken = [&] { return text_.substr(start, pos_ - start); };
    switch (*c) {
        case '"':
            ++pos_;
            QUARROW_TRY(scan_string_body(nullptr));
            return taken();
        case '[': {
            QUARROW_TRY(enter(depth));
            ++pos_;
            if (Stop stop = read_elements([&](std::size_t) -> Stop {
                    auto v = skip_at(depth);
                    if (!v.ok()) return fail(std::move(v).error());
                    return std::nullopt;
                }))
                return std::move(*stop);
            return taken();
        }
        case '{': {
            QUARROW_TRY(enter(depth));
            ++pos_;
            if (Stop stop = read_members([](std::string_view) -> Stop { return std::nullopt; },
                                         [&](std::string_view) -> Stop {
                                             auto v = skip_at(depth);
                                             if (!v.ok()) return fail(std::move(v).error());
                                             return std::nullopt;
                                         }))
                return std::move(*stop);
            return taken();
        }
        default: {
            // Literals and numbers hold no heap memory: checked by reading them.
            auto v = parse_at(depth);
            if (!v.ok()) return fail(std::move(v).error());
            return taken();
        }
    }
}

Result<Value> Reader::parse_value() { return parse_at(0); }

// The raw text starts at the value's first byte, since leading whitespace is skipped first. The
// member and element walks below rely on this when they step over the bracket.
Result<RawValue> Reader::read_raw() {
    auto text = skip_at(0);
    if (!text.ok()) return fail(std::move(text).error());
    return RawValue(*text);
}

// Only whitespace may follow the value; anything else is reported at its first byte.
Result<void> Reader::finish() {
    if (skip_ws()) return peek_err("trailing characters");
    return {};
}

// Containers are named without being read. A scalar is parsed first, so a syntax error in it wins
// over the type error; kMaxDepth does no harm because no scalar calls enter.
Failure Reader::invalid_type_here(std::string_view expected) {
    auto c = skip_ws();
    if (!c) return peek_err("EOF while parsing a value");
    if (*c == '[') return err(invalid_type_text("sequence", expected));
    if (*c == '{') return err(invalid_type_text("map", expected));
    auto v = parse_at(kMaxDepth);  // a scalar: depth does not matter
    if (!v.ok()) return fail(std::move(v).error());
    return err(invalid_type(*v, expected));
}

// The decoded string is compared byte for byte, and the index of the first matching tag is
// returned. Anything but a string is a type error naming "variant identifier".
Result<std::size_t> Reader::read_tag(std::span<const std::string_view> tags) {
    auto c = skip_ws();
    if (!c || *c != '"') return invalid_type_here("variant identifier");
    ++pos_;
    auto s = parse_string_body();
    if (!s.ok()) return fail(std::move(s).error());
    for (std::size_t i = 0; i < tags.size(); ++i)
        if (*s == tags[i]) return i;
    return err(unknown_variant(*s, tags));
}

// Accepts an object holding tag_key anywhere among its members, or an array whose first element is
// the tag. body keeps the whole container text, and any other value is a type error against
// enum_expectation.
Result<Reader::Tagged> Reader::read_tagged(std::string_view tag_key, std::span<const std::string_view> tags,
                                           std::string_view enum_expectation) {
    auto c = skip_ws();
    if (!c) return peek_err("EOF while parsing a value");
    Tagged out;
    std::size_t depth = 0;
    const std::size_t start = pos_;
    // The tag is read as soon as it is met; every other member or element is
    // checked and passed over.
    auto tag = [&]() -> Stop {
        auto t = read_tag(tags);
        if (!t.ok()) return fail(std::move(t).error());
        out.variant = *t;
        return std::nullopt;
    };
    auto skipped = [&]() -> Stop {
        auto v = skip_at(depth);
        if (!v.ok()) return fail(std::move(v).error());
        return std::nullopt;
    };
    if (*c == '{') {
        QUARROW_TRY(enter(depth));
        ++pos_;
        bool have_tag = false;
        bool is_tag = false;
        Stop stop = read_members(
            [&](const std::string& key) -> Stop {
                is_tag = key == tag_key;
                if (is_tag && have_tag) return err(duplicate_field(tag_key));
                return std::nullopt;
            },
            [&](std::string) -> Stop {
                if (!is_tag) return skipped();
                have_tag = true;
                return tag();
            });
        if (stop) return std::move(*stop);
        // This is only known once the whole object is read, so {} or an object without the key
        // fails here, after its closing brace.
        if (!have_tag) return err(missing_field(tag_key));
        out.body = RawValue(text_.substr(start, pos_ - start));
        return out;
    }
    if (*c == '[') {
        QUARROW_TRY(enter(depth));
        ++pos_;
        out.array_form = true;
        bool have_tag = false;
        // Element 0 is always the tag; an empty array leaves have_tag false and fails as a missing
        // field.
        Stop stop = read_elements([&](std::size_t index) -> Stop {
            if (index > 0) return skipped();
            have_tag = true;
            return tag();
        });
        if (stop) return std::move(*stop);
        if (!have_tag) return err(missing_field(tag_key));
        out.body = RawValue(text_.substr(start, pos_ - start));
        return out;
    }
    // A scalar is still parsed, so malformed text reports its syntax error rather than the type
    // error.
    auto v = parse_at(depth);
    if (!v.ok()) return fail(std::move(v).error());
    return err(invalid_type(*v, enum_expectation));
}

// ---------------------------------------------------------------------------
// RawValue
// ---------------------------------------------------------------------------

Result<RawValue> RawValue::parse(std::string_view text) {
    // The whole text must be one value with only whitespace around it.
    Reader r(text);
    auto v = r.read_raw();
    if (!v.ok()) return v;
    QUARROW_TRY(r.finish());
    return v;
}

// Containers come back empty, with their contents unread; a scalar is fully parsed.
Value RawValue::shallow() const {
    if (is_array()) return Value(Array{});
    if (is_object()) return Value(Object{});
    Reader r(text_);
    auto v = r.parse_at(kMaxDepth);  // a scalar: depth does not matter
    assert(v.ok() && "a RawValue holds a checked text");
    return v.ok() ? std::move(v).value() : Value();
}

// The walks below read a checked text: the reader finds no syntax error in
// it, and only a visitor's failure ends a walk early.
Result<void> RawValue::for_each_member(
    const std::function<Result<void>(std::string_view, const RawValue&)>& visit) const {
    assert(is_object());
    Reader r(text_);
    // Steps over the opening brace, which is the first byte because raw slices start at the value.
    // Each member's decoded key goes to visit with its value's slice, and the first failing visit
    // ends the walk.
    ++r.pos_;
    Reader::Stop stop = r.read_members([](const std::string&) -> Reader::Stop { return std::nullopt; },
                                       [&](std::string key) -> Reader::Stop {
                                           auto v = r.skip_at(0);
                                           if (!v.ok()) return fail(std::move(v).error());
                                           auto visited = visit(key, RawValue(*v));
                                           if (!visited.ok()) return fail(std::move(visited).error());
                                           return std::nullopt;
                                       });
    if (stop) return std::move(*stop);
    return {};
}

// The same walk for arrays, passing each element's slice in order.
Result<void> RawValue::for_each_element(const std::function<Result<void>(const RawValue&)>& visit) const {
    assert(is_array());
    Reader r(text_);
    ++r.pos_;
    Reader::Stop stop = r.read_elements([&](std::size_t) -> Reader::Stop {
        auto v = r.skip_at(0);
        if (!v.ok()) return fail(std::move(v).error());
        auto visited = visit(RawValue(*v));
        if (!visited.ok()) return fail(std::move(visited).error());
        return std::nullopt;
    });
    if (stop) return std::move(*stop);
    return {};
}

// Like RawValue::parse, but builds the full tree of values.
Result<Value> parse(std::string_view text) {
    Reader r(text);
    auto v = r.parse_value();
    if (!v.ok()) return v;
    QUARROW_TRY(r.finish());
    return v;
}

// ---------------------------------------------------------------------------
// Typed readers
// ---------------------------------------------------------------------------

Result<std::uint64_t> read_u64(const Value& v, std::string_view expected) {
    // A negative integer is the right type with the wrong range, so it is an invalid value.
    // Floats, even 3.0, and all other types are invalid types.
    if (v.is_unsigned()) return v.as_unsigned();
    if (v.is_negative()) return fail(invalid_value(v, expected));
    return fail(invalid_type(v, expected));
}

// For example, 4294967296 gives "invalid value: integer 4294967296, expected" followed by the
// caller's phrase.
Result<std::uint32_t> read_u32(const Value& v, std::string_view expected) {
    if (v.is_unsigned()) {
        if (v.as_unsigned() > std::numeric_limits<std::uint32_t>::max())
            return fail(invalid_value(v, expected));
        return static_cast<std::uint32_t>(v.as_unsigned());
    }
    if (v.is_negative()) return fail(invalid_value(v, expected));
    return fail(invalid_type(v, expected));
}

// Zero is refused as a value; other failures from read_u32 pass through unchanged.
Result<std::uint32_t> read_nonzero_u32(const Value& v, std::string_view expected) {
    auto r = read_u32(v, expected);
    if (r.ok() && *r == 0) return fail(invalid_value(v, expected));
    return r;
}

Result<double> read_f64(const Value& v, std::string_view expected) {
    if (v.is_number()) return v.as_double();
    return fail(invalid_type(v, expected));
}

Result<bool> read_bool(const Value& v, std::string_view expected) {
    if (v.is_bool()) return v.as_bool();
    return fail(invalid_type(v, expected));
}

Result<std::string> read_string(const Value& v, std::string_view expected) {
    if (v.is_string()) return v.as_string();
    return fail(invalid_type(v, expected));
}

namespace {
// Digits after an optional sign; the first problem met, digit by digit, wins.
template <bool Negative>
Result<std::uint64_t> accumulate(std::string_view digits, std::uint64_t limit) {
    std::uint64_t value = 0;
    for (char c : digits) {
        if (!is_digit(c)) return fail("invalid digit found in string");
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests whether value*10+d would exceed limit, without overflowing. With the u64 limit
        // 18446744073709551615, value 1844674407370955161 with d 5 passes and reaches the limit
        // exactly, while d 6 exceeds (limit-6)/10 = 1844674407370955160 and fails.
        if (value > (limit - d) / 10)
            return fail(Negative ? "number too small to fit in target type"
                                 : "number too large to fit in target type");
        value = value * 10 + d;
    }
    return value;
}
}  // namespace

// Accepts only an optional plus sign and decimal digits; a minus sign or whitespace counts as an
// invalid digit.
Result<std::uint64_t> parse_decimal_u64(std::string_view s) {
    if (s.empty()) return fail("cannot parse integer from empty string");
    if (s[0] == '+') {
        if (s.size() == 1) return fail("invalid digit found in string");
        s.remove_prefix(1);
    }
    return accumulate<false>(s, std::numeric_limits<std::uint64_t>::max());
}

Result<std::int64_t> parse_decimal_i64(std::string_view s) {
    if (s.empty()) return fail("cannot parse integer from empty string");
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        if (s.size() == 1) return fail("invalid digit found in string");
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // The negative side may reach 2^63, one past the int64 maximum, so -9223372036854775808 is
    // accepted and returned as the minimum without negating.
    if (negative) {
        auto r = accumulate<true>(s, std::uint64_t{1} << 63);
        if (!r.ok()) return fail(std::move(r).error());
        if (*r == std::uint64_t{1} << 63) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(*r);
    }
    auto r = accumulate<false>(s, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!r.ok()) return fail(std::move(r).error());
    return static_cast<std::int64_t>(*r);
}

// Each known field is read where its key appears, in document order. The skipped key and unknown
// keys are passed over, and a repeated known key is refused. Required fields still unseen after
// the walk fail as missing. An empty skipped skips nothing.
Result<void> read_record_members(const RawValue& object, std::span<Field> fields, std::string_view skipped) {
    std::vector<bool> seen(fields.size(), false);
    QUARROW_TRY(object.for_each_member([&](std::string_view key, const RawValue& value) -> Result<void> {
        if (!skipped.empty() && key == skipped) return {};
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != key) continue;
            if (seen[i]) return fail(duplicate_field(key));
            seen[i] = true;
            // A failing read ends the walk with its failure.
            return fields[i].read(value);
        }
        return {};  // not the record's: passed over unread
    }));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && fields[i].presence == Presence::Required) return fail(missing_field(fields[i].key));
    }
    return {};
}

// Fields match elements by position, after the first skipped elements are passed over. Extra
// elements are still checked but not read, and their count is reported only after the walk.
Result<void> read_record_elements(const RawValue& array, std::string_view name, std::span<Field> fields,
                                  std::size_t skipped) {
    std::size_t count = 0;  // elements after the skipped ones
    std::size_t index = 0;
    QUARROW_TRY(array.for_each_element([&](const RawValue& element) -> Result<void> {
        if (index++ < skipped) return {};
        const std::size_t i = count++;
        if (i < fields.size()) return fields[i].read(element);
        return {};
    }));
    // With three fields, a count of 1 and field 1 not Optional, a record named Point gets "invalid
    // length 1, expected Point with 3 elements".
    for (std::size_t i = count; i < fields.size(); ++i) {
        if (fields[i].presence != Presence::Optional)
            return fail(invalid_length(i, with_elements(name, fields.size())));
    }
    // Four elements against three fields gives "invalid length 4, expected 3 elements in
    // sequence".
    if (count > fields.size()) return fail(invalid_length(count, elements_in_sequence(fields.size())));
    return {};
}

// The object form matches fields by key and the array form by position; any scalar is a type error
// naming the record.
Result<void> read_record(const RawValue& v, std::string_view name, std::span<Field> fields) {
    if (v.is_object()) return read_record_members(v, fields);
    if (v.is_array()) return read_record_elements(v, name, fields);
    return fail(invalid_type(v, name));
}

}  // namespace quarrow::json
