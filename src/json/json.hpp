// A small strict JSON reader and a compact streaming JSON writer.
//
// The reader keeps object members in document order (repeated keys included),
// tells unsigned, negative and floating numbers apart, and reports errors with
// the texts the front end and our logs expect ("missing field `kind`",
// "invalid type: integer `7`, expected u64", "trailing characters at line 1
// column 12", ...). Nesting is bounded so that hostile input ends in an error,
// never a stack overflow.
//
// Requests are read without building a value tree: the reader checks a text
// once and hands out RawValue views of it, and the typed readers take from
// those views only what a record declares. A member that a request ignores is
// checked for well-formedness and never built, so reading a message takes
// memory in proportion to what it carries for the request, not to its size.
//
// The writer appends compact JSON to a std::string: no whitespace, floats in
// the shortest form that reads back to the same double, non-finite floats as
// null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace quarrow::json {

// ---------------------------------------------------------------------------
// Value model
// ---------------------------------------------------------------------------

enum class Type : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

struct Member;
class Value;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // document order, repeated keys kept

class Value {
public:
    Value() noexcept;  // null
    Value(std::nullptr_t) noexcept;
    explicit Value(bool b) noexcept;
    explicit Value(std::uint64_t u) noexcept;
    // Negative integers only; non-negative ones are Unsigned.
    static Value negative(std::int64_t i) noexcept;
    explicit Value(double d) noexcept;
    explicit Value(std::string s) noexcept;
    // Without these a string literal would pick the bool constructor.
    explicit Value(const char* s) : Value(std::string(s)) {}
    explicit Value(std::string_view s) : Value(std::string(s)) {}
    explicit Value(Array a) noexcept;
    explicit Value(Object o) noexcept;
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    Type type() const noexcept { return type_; }
    bool is_null() const noexcept { return type_ == Type::Null; }
    bool is_bool() const noexcept { return type_ == Type::Bool; }
    bool is_unsigned() const noexcept { return type_ == Type::Unsigned; }
    bool is_negative() const noexcept { return type_ == Type::Negative; }
    bool is_float() const noexcept { return type_ == Type::Float; }
    bool is_number() const noexcept { return is_unsigned() || is_negative() || is_float(); }
    bool is_string() const noexcept { return type_ == Type::String; }
    bool is_array() const noexcept { return type_ == Type::Array; }
    bool is_object() const noexcept { return type_ == Type::Object; }

    // Accessors; calling one for another type is a programming error (asserted).
    bool as_bool() const;
    std::uint64_t as_unsigned() const;
    std::int64_t as_negative() const;
    double as_float() const;
    // Any number converted to the nearest double.
    double as_double() const;
    const std::string& as_string() const;
    const Array& as_array() const;
    const Object& as_object() const;
    Array& as_array();
    Object& as_object();

    friend bool operator==(const Value&, const Value&);

private:
    Type type_ = Type::Null;
    union {
        bool b;
        std::uint64_t u;
        std::int64_t i;
        double d;
    } scalar_{};
    std::string string_;
    Array array_;
    Object object_;
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

// One well-formed JSON value kept as its text (a view: the text must outlive
// it). Only the reader makes one, after checking the text, so walking it
// finds no syntax error; nothing of it is built until a typed reader asks.
class RawValue {
public:
    // Checks a whole text holding one value (as parse does) and views it.
    static Result<RawValue> parse(std::string_view text);

    std::string_view text() const noexcept { return text_; }
    bool is_null() const noexcept { return text_.front() == 'n'; }
    bool is_string() const noexcept { return text_.front() == '"'; }
    bool is_array() const noexcept { return text_.front() == '['; }
    bool is_object() const noexcept { return text_.front() == '{'; }

    // A scalar as a Value; an array or an object as an empty one of its kind,
    // which is all an error description needs of it.
    Value shallow() const;

    // The members of an object in document order (repeated keys included),
    // keys decoded; the first failure a visitor returns ends the walk.
    Result<void> for_each_member(
        const std::function<Result<void>(std::string_view, const RawValue&)>& visit) const;
    // The elements of an array in order.
    Result<void> for_each_element(const std::function<Result<void>(const RawValue&)>& visit) const;

private:
    friend class Reader;
    explicit RawValue(std::string_view text) noexcept : text_(text) {}
    std::string_view text_;
};

// ---------------------------------------------------------------------------
// Error texts (the forms used by every typed reader)
// ---------------------------------------------------------------------------

// "null", "boolean `true`", "integer `7`", "floating point `7.0`",
// "string \"abc\"", "sequence", "map".
std::string describe(const Value& v);

// "invalid type: <description>, expected <expected>"
std::string invalid_type(const Value& v, std::string_view expected);
inline std::string invalid_type(const RawValue& v, std::string_view expected) {
    return invalid_type(v.shallow(), expected);
}
std::string invalid_type_text(std::string_view description, std::string_view expected);
// "invalid value: <description>, expected <expected>"
std::string invalid_value(const Value& v, std::string_view expected);
std::string invalid_value_text(std::string_view description, std::string_view expected);
// "invalid length <n>, expected <expected>"
std::string invalid_length(std::size_t n, std::string_view expected);
// "missing field `<name>`"
std::string missing_field(std::string_view name);
// "duplicate field `<name>`"
std::string duplicate_field(std::string_view name);
// "unknown variant `<tag>`, expected one of `a`, `b`, ..." ("expected `a`" for
// one, "expected `a` or `b`" for two, "there are no variants" for none).
std::string unknown_variant(std::string_view tag, std::span<const std::string_view> variants);
// "1 element in sequence" / "3 elements in sequence"
std::string elements_in_sequence(std::size_t n);
// "<name> with 1 element" / "<name> with 2 elements"
std::string with_elements(std::string_view name, std::size_t n);

// ---------------------------------------------------------------------------
// Number and string texts
// ---------------------------------------------------------------------------

// The shortest decimal digits that read back to a finite double d:
// |d| = 0.d1d2...dn × 10^point, no trailing zero digit (zero is the digit 0);
// `negative` is the sign bit, so -0.0 has it. Every float text is made from these.
struct ShortestDigits {
    bool negative = false;
    char digits[24] = {};
    int length = 0;
    int point = 0;  // digits before the decimal point (negative: zeros after it)
    std::string_view view() const noexcept { return {digits, static_cast<std::size_t>(length)}; }
};
ShortestDigits shortest_digits(double d);

// Shortest round-trip form as JSON writes it: "1.0", "0.1", "1e20", "1.5e-7",
// "-0.0". Precondition: finite.
std::string format_f64(double d);
void append_f64(std::string& out, double d);  // writes "null" when not finite
// The form of a float in diagnostic (debug) texts: at least one digit after
// the point, exponent form when |d| >= 1e16 or |d| < 1e-4 (zero excepted):
// "5.0", "0.1", "1e16", "1.5e-7", "inf", "-inf", "NaN".
std::string format_f64_debug(double d);
// A string in double quotes, with quote, backslash and control characters
// escaped (\" \\ \n \r \t \0 \u{1b}), as diagnostic texts show strings.
std::string debug_string(std::string_view s);
void append_debug_string(std::string& out, std::string_view s);

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

// Objects and arrays may nest this many levels (the top level counts as one);
// the bracket that would open the next level is refused.
inline constexpr std::size_t kMaxDepth = 127;

// Reads one JSON text. Errors carry the position suffix
// " at line L column C", C being the byte column of the last byte examined.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // One whole value (object members kept in order, duplicates included).
    Result<Value> parse_value();
    // After the value: only whitespace may follow ("trailing characters").
    Result<void> finish();

    // One whole value, checked but not built.
    Result<RawValue> read_raw();

    // The envelope of an enum tagged by a member (the normal form: an object
    // with `tag_key` anywhere among its members) or by the first element of
    // an array (the array form). The tag must be a string equal to one of
    // `tags`; the other members or elements are checked but not built, and
    // stay in `body` (the whole object or array, tag included) for the
    // reading of the kind's fields. Does not check for trailing characters
    // (call finish()).
    struct Tagged {
        std::size_t variant = 0;  // index into tags
        bool array_form = false;
        RawValue body{std::string_view("null")};
    };
    Result<Tagged> read_tagged(std::string_view tag_key, std::span<const std::string_view> tags,
                               std::string_view enum_expectation);

    // An error text with the position of the last byte examined.
    std::string error_here(std::string_view message) const;

    std::size_t offset() const noexcept { return pos_; }

private:
    std::string position_suffix(std::size_t examined) const;
    Failure err(std::string_view message) const;       // position after the consumed bytes
    Failure peek_err(std::string_view message) const;  // position of the next byte
    std::optional<char> skip_ws();                     // next non-blank byte, not consumed
    Result<Value> parse_at(std::size_t depth);
    // Checks the value at the position without building it; its text.
    Result<std::string_view> skip_at(std::size_t depth);
    // After the opening quote: checks the string and, with `out`, decodes it.
    Result<void> scan_string_body(std::string* out);
    Result<std::string> parse_string_body();  // after the opening quote
    Result<Value> parse_number();
    Result<void> parse_ident(std::string_view rest);
    Result<void> enter(std::size_t& depth);
    Result<std::size_t> read_tag(std::span<const std::string_view> tags);
    // The one loop over an object's members (after its "{", up to and with
    // its "}") and over an array's elements (after "[", up to and with "]").
    // on_key(key) sees each key before its colon, on_value(key) reads the
    // value, on_element(index) reads an element; each returns a failure or
    // nothing (a success costs no error object).
    using Stop = std::optional<Failure>;
    template <typename OnKey, typename OnValue>
    Stop read_members(OnKey&& on_key, OnValue&& on_value);
    template <typename OnElement>
    Stop read_elements(OnElement&& on_element);
    friend class RawValue;
    // Read a value where a non-string is described in an invalid-type error.
    Failure invalid_type_here(std::string_view expected);

    std::string_view text_;
    std::size_t pos_ = 0;
};

// A whole text holding exactly one value.
Result<Value> parse(std::string_view text);

// ---------------------------------------------------------------------------
// Typed readers of parsed or checked values (errors carry no position)
// ---------------------------------------------------------------------------

// A JSON integer literal 0..2^64-1. Negative integers: invalid value; floats,
// strings and the rest: invalid type.
Result<std::uint64_t> read_u64(const Value& v, std::string_view expected = "u64");
// A JSON integer 0..2^32-1: out of range or negative gives invalid value.
Result<std::uint32_t> read_u32(const Value& v, std::string_view expected = "u32");
// A JSON integer 1..2^32-1 (0 gives invalid value).
Result<std::uint32_t> read_nonzero_u32(const Value& v, std::string_view expected = "a nonzero u32");
// Any JSON number as a double.
Result<double> read_f64(const Value& v, std::string_view expected = "f64");
Result<bool> read_bool(const Value& v, std::string_view expected = "a boolean");
Result<std::string> read_string(const Value& v, std::string_view expected = "a string");
// The same from a checked text; a scalar is built for the reading only.
inline Result<std::uint64_t> read_u64(const RawValue& v, std::string_view expected = "u64") {
    return read_u64(v.shallow(), expected);
}
inline Result<std::uint32_t> read_u32(const RawValue& v, std::string_view expected = "u32") {
    return read_u32(v.shallow(), expected);
}
inline Result<std::uint32_t> read_nonzero_u32(const RawValue& v,
                                              std::string_view expected = "a nonzero u32") {
    return read_nonzero_u32(v.shallow(), expected);
}
inline Result<double> read_f64(const RawValue& v, std::string_view expected = "f64") {
    return read_f64(v.shallow(), expected);
}
inline Result<bool> read_bool(const RawValue& v, std::string_view expected = "a boolean") {
    return read_bool(v.shallow(), expected);
}
inline Result<std::string> read_string(const RawValue& v, std::string_view expected = "a string") {
    return read_string(v.shallow(), expected);
}
// null gives none; anything else is read by `read`.
template <typename T, typename V, typename F>
Result<std::optional<T>> read_optional(const V& v, F&& read) {
    if (v.is_null()) return std::optional<T>{};
    auto r = read(v);
    if (!r.ok()) return fail(std::move(r).error());
    return std::optional<T>{std::move(r).value()};
}
// A JSON array, each element read by `read`; anything else is an invalid type.
template <typename T, typename F>
Result<std::vector<T>> read_vec(const RawValue& v, F&& read, std::string_view expected = "a sequence") {
    if (!v.is_array()) return fail(invalid_type(v, expected));
    std::vector<T> out;
    QUARROW_TRY(v.for_each_element([&](const RawValue& e) -> Result<void> {
        auto r = read(e);
        if (!r.ok()) return fail(std::move(r).error());
        out.push_back(std::move(r).value());
        return {};
    }));
    return out;
}

// Decimal strings as the front-end protocols carry 64-bit numbers: an
// optional "+" then one or more ASCII digits. Errors: "cannot parse integer
// from empty string", "invalid digit found in string", "number too large to
// fit in target type".
Result<std::uint64_t> parse_decimal_u64(std::string_view s);
// An optional "+" or "-" then digits; "number too small to fit in target
// type" below the range.
Result<std::int64_t> parse_decimal_i64(std::string_view s);

// Reading a record given as an object (keys matched exactly, other keys
// skipped whatever their value, a repeated key refused, required keys tested
// after the last member in declaration order) or as an array (fields by
// position).
enum class Presence : std::uint8_t {
    Required,         // object: missing field; array: invalid length
    Optional,         // missing gives the default in both forms
    OptionalInObject  // missing in an object gives the default; the array form needs it
};
struct Field {
    std::string_view key;
    Presence presence = Presence::Required;
    // Reads and stores the field's value.
    std::function<Result<void>(const RawValue&)> read;
};
// Moves a read value into its place, or hands the failure on.
template <typename T>
Result<void> store(Result<T> r, T& into) {
    if (!r.ok()) return fail(std::move(r).error());
    into = std::move(r).value();
    return {};
}
// A Field whose value `read` (const RawValue& -> Result<T>) makes into `into`.
template <typename T, typename Read>
Field field(std::string_view key, Presence presence, T& into, Read read) {
    return {key, presence, [&into, read](const RawValue& v) { return store<T>(read(v), into); }};
}
// `name` is the record's expectation without counts, e.g. "struct
// SimulationRequest" or "struct variant E::V". Any value that is neither an
// object nor an array is an invalid type expecting `name`.
Result<void> read_record(const RawValue& v, std::string_view name, std::span<Field> fields);
// The members of an object; members keyed `skipped` (the tag of a request)
// are passed over.
Result<void> read_record_members(const RawValue& object, std::span<Field> fields,
                                 std::string_view skipped = {});
// A record of type T read by read_record: fields_of(T&) gives the Field
// readers that fill a default-made T.
template <typename T, typename FieldsOf>
Result<T> read_struct(const RawValue& v, std::string_view name, FieldsOf&& fields_of) {
    T record{};
    auto fields = fields_of(record);
    QUARROW_TRY(read_record(v, name, fields));
    return record;
}
// The elements of an array by position, after the first `skipped` ones.
Result<void> read_record_elements(const RawValue& array, std::string_view name, std::span<Field> fields,
                                  std::size_t skipped = 0);

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

// Appends a JSON string literal: \" \\ \b \t \n \f \r, \u00xx for other
// control bytes, everything else as UTF-8 bytes (invalid UTF-8 becomes U+FFFD).
void append_string(std::string& out, std::string_view s);

// Streaming compact writer; commas and colons are placed automatically.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    // A member key inside an object; the next call writes its value.
    Writer& key(std::string_view k);

    Writer& null();
    Writer& boolean(bool b);
    Writer& u64(std::uint64_t u);
    Writer& i64(std::int64_t i);
    Writer& f64(double d);  // null when not finite
    Writer& string(std::string_view s);
    // A u64 as a JSON string of its decimal digits.
    Writer& u64_string(std::uint64_t u);
    Writer& i64_string(std::int64_t i);
    // Pre-formed JSON text as one value.
    Writer& raw(std::string_view json);
    // A whole parsed value.
    Writer& value(const Value& v);

    std::string& out() noexcept { return out_; }

private:
    void before_value();
    std::string& out_;
    std::vector<bool> first_;  // per open container: nothing written yet
    bool after_key_ = false;
};

// Compact text of a parsed value.
std::string to_string(const Value& v);

}  // namespace quarrow::json
