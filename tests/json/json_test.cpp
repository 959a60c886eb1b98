/*
 * Exercises the JSON layer from reading to writing. json::parse builds Values that keep number
 * kind, member order and duplicate keys, and refuses bad text with a message ending in a line and
 * column. Reader::read_tagged finds a tag member in an object, or the first element of an array,
 * and keeps the rest as a checked raw body. read_record maps members or positions onto Field
 * callbacks, and the typed readers and describe produce the error texts. Writer and append_string
 * emit compact text whose floats parse back to the same double.
 */
#include "json/json.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace quarrow;
using json::Type;
using json::Value;

// Renders a parse result as either its error message or the sentinel "<ok>", so tables compare one
// string per input, successes included.
std::string error_of(std::string_view text) {
    auto r = json::parse(text);
    return r.ok() ? std::string("<ok>") : r.error().message();
}

// ---------------------------------------------------------------------------
// Reading: accepted values keep their kind and order
// ---------------------------------------------------------------------------

TEST(JsonReader, NumbersAreToldApart) {
    struct Case {
        std::string_view text;
        Type type;
    };
    // Integers are sorted by sign and range. Non-negative values up to 2^64-1 are Unsigned and
    // negatives down to -2^63 are Negative. Anything beyond either range, a fraction, an exponent
    // or "-0" falls back to Float.
    const Case cases[] = {
        {"0", Type::Unsigned},
        {"7", Type::Unsigned},
        {"18446744073709551615", Type::Unsigned},
        {"18446744073709551616", Type::Float},  // beyond 64 bits
        {"-1", Type::Negative},
        {"-9223372036854775808", Type::Negative},
        {"-9223372036854775809", Type::Float},
        {"-0", Type::Float},
        {"7.0", Type::Float},
        {"1e3", Type::Float},
        {"1E+3", Type::Float},
        {"2.5e-3", Type::Float},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().message();
        EXPECT_EQ(v->type(), c.type) << c.text;
    }
    EXPECT_EQ(json::parse("18446744073709551615")->as_unsigned(), UINT64_MAX);
    EXPECT_EQ(json::parse("-9223372036854775808")->as_negative(), INT64_MIN);
    // -0 is kept as a float so its sign bit survives; neither integer kind could hold it.
    EXPECT_TRUE(std::signbit(json::parse("-0")->as_float()));
    // A tiny exponent underflows to zero without error, unlike 1e400, which the syntax table
    // refuses as out of range.
    EXPECT_EQ(json::parse("1e-400")->as_float(), 0.0);  // underflow reads as zero
}

TEST(JsonReader, ObjectsKeepOrderAndDuplicates) {
    // The object is a list of key/value pairs, not a map: both "b" members stay, at indexes 0 and
    // 2, in source order.
    auto v = json::parse(R"( {"b":1,"a":[true,false,null],"b":"x"} )");
    ASSERT_TRUE(v.ok());
    const auto& o = v->as_object();
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[0].key, "b");
    EXPECT_EQ(o[1].key, "a");
    EXPECT_EQ(o[2].key, "b");
    EXPECT_EQ(o[2].value.as_string(), "x");
    EXPECT_EQ(o[1].value.as_array().size(), 3u);
    EXPECT_TRUE(o[1].value.as_array()[2].is_null());
}

TEST(JsonReader, StringEscapesDecode) {
    struct Case {
        std::string_view text;
        std::string_view decoded;
    };
    const Case cases[] = {
        {R"("a\"b\\c\/d")", "a\"b\\c/d"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20ac")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"\"\xC3\xA9\"", "\xC3\xA9"},
        {R"("\u0000")", std::string_view("\0", 1)},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().message();
        EXPECT_EQ(v->as_string(), c.decoded) << c.text;
    }
}

// ---------------------------------------------------------------------------
// Reading: refusals with their texts and positions
// ---------------------------------------------------------------------------

TEST(JsonReader, SyntaxErrorsCarryPositions) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"x", "expected value at line 1 column 1"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trUe", "expected ident at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        {"\"\\ude00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud83dx\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}\n\n  x", "trailing characters at line 3 column 3"},
        {"[\n1,\n]", "trailing comma at line 3 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << "input: " << c.text;
}

TEST(JsonReader, NestingStopsAtTheLimit) {
    // 127 levels read; the bracket opening the 128th is refused where it stands.
    std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(json::parse(ok).ok());
    std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 128");
    // Each "{\"a\":" is five characters, so the 128th opening brace sits at column 127*5+1 = 636,
    // where the limit trips.
    std::string objects;
    for (int i = 0; i < 200; ++i) objects += "{\"a\":";
    EXPECT_EQ(error_of(objects), "recursion limit exceeded at line 1 column 636");
    // Far deeper input ends in the same refusal, not a stack overflow.
    EXPECT_EQ(error_of(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
}

// ---------------------------------------------------------------------------
// Tagged envelopes
// ---------------------------------------------------------------------------

constexpr std::string_view kTags[] = {"alpha", "beta", "gamma"};

// Reads one tagged envelope, then requires nothing but whitespace after it. finish is what
// produces the trailing-characters refusal, and the first error from either step is returned, else
// "<ok>".
std::string envelope_error(std::string_view text) {
    json::Reader r(text);
    auto e = r.read_tagged("kind", kTags, "internally tagged enum E");
    if (!e.ok()) return e.error().message();
    auto f = r.finish();
    return f.ok() ? "<ok>" : f.error().message();
}

TEST(JsonTagged, ReadsObjectAndArrayForms) {
    // The tag need not come first: the reader passes over the earlier "x" member, finds "kind",
    // and maps "beta" to its index 1 in kTags.
    json::Reader r(R"({"x":[1,{"y":null}],"kind":"beta","x":2})");
    auto e = r.read_tagged("kind", kTags, "internally tagged enum E");
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(e->variant, 1u);
    EXPECT_FALSE(e->array_form);
    // The other members stay in the checked body, in order, repeats included.
    EXPECT_EQ(e->body.text(), R"({"x":[1,{"y":null}],"kind":"beta","x":2})");
    std::vector<std::string> members;
    // for_each_member walks the kept body and yields every member, the tag included, with each
    // value as its raw source text.
    ASSERT_TRUE(e->body
                    .for_each_member([&](std::string_view key, const json::RawValue& v) -> Result<void> {
                        members.push_back(std::string(key) + "=" + std::string(v.text()));
                        return {};
                    })
                    .ok());
    EXPECT_EQ(members, (std::vector<std::string>{R"(x=[1,{"y":null}])", R"(kind="beta")", "x=2"}));

    // In array form the tag is the first element, and the trailing space after the closing bracket
    // is left out of the body text.
    json::Reader a(R"(["gamma", 1, "two"] )");
    auto ea = a.read_tagged("kind", kTags, "internally tagged enum E");
    ASSERT_TRUE(ea.ok());
    EXPECT_EQ(ea->variant, 2u);
    EXPECT_TRUE(ea->array_form);
    EXPECT_EQ(ea->body.text(), R"(["gamma", 1, "two"])");

    // Escapes in the tag and the key are decoded before comparing.
    json::Reader esc(R"({"\u006bind":"\u0061lpha"})");
    auto ee = esc.read_tagged("kind", kTags, "internally tagged enum E");
    ASSERT_TRUE(ee.ok());
    EXPECT_EQ(ee->variant, 0u);
}

TEST(JsonTagged, RefusalsCarryPositions) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Missing-field errors point at the container's closing bracket, and a duplicate tag points at
    // the end of the repeated key. A top-level value that is neither object nor array is described
    // against the expectation text passed to read_tagged.
    const Case cases[] = {
        {"{}", "missing field `kind` at line 1 column 2"},
        {"[]", "missing field `kind` at line 1 column 2"},
        {R"({"a":1})", "missing field `kind` at line 1 column 7"},
        {R"({"kind":"alpha","kind":"alpha"})", "duplicate field `kind` at line 1 column 22"},
        {R"({"kind":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
        {R"({"kind":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
        {R"({"kind":[1]})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
        {R"({"kind":"Alpha"})",
         "unknown variant `Alpha`, expected one of `alpha`, `beta`, `gamma` at line 1 column 15"},
        // The tag is judged as soon as it is read, before later syntax errors.
        {R"({"kind":"nope", garbage)",
         "unknown variant `nope`, expected one of `alpha`, `beta`, `gamma` at line 1 column 14"},
        {R"("alpha")",
         "invalid type: string \"alpha\", expected internally tagged enum E at line 1 column 7"},
        {"7", "invalid type: integer `7`, expected internally tagged enum E at line 1 column 1"},
        {"-1.5", "invalid type: floating point `-1.5`, expected internally tagged enum E at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected internally tagged enum E at line 1 column 4"},
        {R"({"kind":"alpha"} x)", "trailing characters at line 1 column 18"},
        {"{\"kind\":\"alpha\"}\r\n\t ", "<ok>"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"kind\":", "EOF while parsing a value at line 1 column 8"},
    };
    for (const auto& c : cases) EXPECT_EQ(envelope_error(c.text), c.error) << "input: " << c.text;
}

// ---------------------------------------------------------------------------
// Error texts and typed readers
// ---------------------------------------------------------------------------

TEST(JsonErrors, DescribeValues) {
    EXPECT_EQ(json::describe(Value()), "null");
    EXPECT_EQ(json::describe(Value(false)), "boolean `false`");
    EXPECT_EQ(json::describe(Value(std::uint64_t{1000})), "integer `1000`");
    EXPECT_EQ(json::describe(Value::negative(-1)), "integer `-1`");
    EXPECT_EQ(json::describe(Value(7.0)), "floating point `7.0`");
    EXPECT_EQ(json::describe(Value(1e300)), "floating point `1e300`");
    EXPECT_EQ(json::describe(Value(std::string("a\"b\n\x01"))), "string \"a\\\"b\\n\\u{1}\"");
    EXPECT_EQ(json::describe(Value(json::Array{})), "sequence");
    EXPECT_EQ(json::describe(Value(json::Object{})), "map");
}

TEST(JsonValue, StringLiteralsAreStrings) {
    EXPECT_TRUE(Value("x").is_string());
    EXPECT_EQ(Value(std::string_view("x")), Value(std::string("x")));
    // Equality compares kind as well as value, so unsigned 1 and float 1.0 are unequal.
    EXPECT_NE(Value(std::uint64_t{1}), Value(1.0));  // kinds differ
    EXPECT_NE(Value(json::Array{}), Value(json::Object{}));
}

TEST(JsonErrors, VariantListForms) {
    constexpr std::string_view one[] = {"a"};
    constexpr std::string_view two[] = {"a", "b"};
    // The expectation wording depends on the variant count: no variants, one, or two joined by
    // "or". Longer lists read "one of" with commas, as in the tagged table.
    EXPECT_EQ(json::unknown_variant("x", {}), "unknown variant `x`, there are no variants");
    EXPECT_EQ(json::unknown_variant("x", one), "unknown variant `x`, expected `a`");
    EXPECT_EQ(json::unknown_variant("x", two), "unknown variant `x`, expected `a` or `b`");
    // A tag with a line break stays on one line.
    EXPECT_EQ(json::unknown_variant("x\ny", one), "unknown variant `x\\ny`, expected `a`");
    // Singular and plural follow the count, with 0 taking the plural.
    EXPECT_EQ(json::elements_in_sequence(1), "1 element in sequence");
    EXPECT_EQ(json::elements_in_sequence(0), "0 elements in sequence");
    EXPECT_EQ(json::with_elements("struct S", 1), "struct S with 1 element");
    EXPECT_EQ(json::with_elements("struct S", 2), "struct S with 2 elements");
}

TEST(JsonTypedReaders, IntegersAndScalars) {
    // p unwraps the parse, so each read below sees a Value and reports only its own errors.
    auto p = [](std::string_view t) { return json::parse(t).value(); };
    EXPECT_EQ(*json::read_u64(p("18446744073709551615")), UINT64_MAX);
    // A negative integer is the right kind but out of range, hence "invalid value". A float or a
    // string is the wrong kind, hence "invalid type".
    EXPECT_EQ(json::read_u64(p("-1")).error().message(), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(json::read_u64(p("7.0")).error().message(), "invalid type: floating point `7.0`, expected u64");
    EXPECT_EQ(json::read_u64(p("\"7\"")).error().message(), "invalid type: string \"7\", expected u64");
    EXPECT_EQ(*json::read_u32(p("4294967295")), 4294967295u);
    EXPECT_EQ(json::read_u32(p("4294967296")).error().message(),
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(json::read_nonzero_u32(p("0")).error().message(),
              "invalid value: integer `0`, expected a nonzero u32");
    EXPECT_EQ(json::read_bool(p("null")).error().message(), "invalid type: null, expected a boolean");
    EXPECT_EQ(json::read_string(p("{}")).error().message(), "invalid type: map, expected a string");
    // read_f64 also accepts integer kinds, converting -3 to -3.0.
    EXPECT_EQ(*json::read_f64(p("-3")), -3.0);
}

TEST(JsonTypedReaders, DecimalStrings) {
    struct Case {
        std::string_view text;
        std::string_view result;  // value or error text
    };
    // One leading plus and leading zeros are allowed; a minus, a space, an exponent or a second
    // plus is not. Overflow is found while digits are read, so "99999999999999999999x" reports the
    // overflow before reaching the x.
    const Case u64_cases[] = {
        {"0", "0"},
        {"+42", "42"},
        {"0001000", "1000"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "number too large to fit in target type"},
        {"99999999999999999999x", "number too large to fit in target type"},
        {"", "cannot parse integer from empty string"},
        {"+", "invalid digit found in string"},
        {"-", "invalid digit found in string"},
        {"-5", "invalid digit found in string"},
        {" 1", "invalid digit found in string"},
        {"1 ", "invalid digit found in string"},
        {"1e3", "invalid digit found in string"},
        {"++1", "invalid digit found in string"},
    };
    for (const auto& c : u64_cases) {
        auto r = json::parse_decimal_u64(c.text);
        EXPECT_EQ(r.ok() ? std::to_string(*r) : r.error().message(), c.result) << c.text;
    }
    // Either sign is accepted, and the range is asymmetric: -2^63 reads but 2^63 overflows, and
    // anything below the minimum reports "too small".
    const Case i64_cases[] = {
        {"-5", "-5"},
        {"+5", "5"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775807", "9223372036854775807"},
        {"9223372036854775808", "number too large to fit in target type"},
        {"-9223372036854775809", "number too small to fit in target type"},
        {"-", "invalid digit found in string"},
        {"", "cannot parse integer from empty string"},
    };
    for (const auto& c : i64_cases) {
        auto r = json::parse_decimal_i64(c.text);
        EXPECT_EQ(r.ok() ? std::to_string(*r) : r.error().message(), c.result) << c.text;
    }
}

// Target of read_pair: a is required, and b stays empty when absent or null.
struct Pair {
    std::uint32_t a = 0;
    std::optional<std::uint32_t> b;
};

// Declares two fields whose callbacks fill p as read_record meets them. b_presence lets the table
// vary whether b may be left out.
Result<Pair> read_pair(const json::RawValue& v, json::Presence b_presence) {
    Pair p;
    json::Field fields[] = {
        {"a", json::Presence::Required,
         [&](const json::RawValue& x) -> Result<void> {
             auto r = json::read_u32(x);
             if (!r.ok()) return fail(std::move(r).error());
             p.a = *r;
             return {};
         }},
        {"b", b_presence,
         [&](const json::RawValue& x) -> Result<void> {
             // A JSON null becomes an empty optional; any other value goes to read_u32.
             auto r = json::read_optional<std::uint32_t>(
                 x, [](const json::RawValue& e) { return json::read_u32(e); });
             if (!r.ok()) return fail(std::move(r).error());
             p.b = *r;
             return {};
         }},
    };
    // QUARROW_TRY returns any error from read_record at once, so p is returned only when every
    // field succeeded.
    QUARROW_TRY(json::read_record(v, "struct Pair", fields));
    return p;
}

TEST(JsonRecords, ObjectAndArrayForms) {
    struct Case {
        std::string_view text;
        json::Presence b_presence;
        std::string_view result;
    };
    using json::Presence;
    // Optional lets b be left off in both forms, while OptionalInObject allows that only in an
    // object, so a one-element array is too short. Unknown members such as "zzz" are skipped. Too
    // few elements name the record in the length error; too many give the plain element count.
    const Case cases[] = {
        {R"({"a":1,"b":2})", Presence::Optional, "1/2"},
        {R"({"b":2,"zzz":[{}],"a":1})", Presence::Optional, "1/2"},
        {R"({"a":1})", Presence::Optional, "1/-"},
        {R"({"a":1,"b":null})", Presence::OptionalInObject, "1/-"},
        {R"({"b":1})", Presence::Optional, "missing field `a`"},
        {R"({"a":1,"a":2})", Presence::Optional, "duplicate field `a`"},
        // The first problem in document order wins.
        {R"({"a":"x","a":2})", Presence::Optional, "invalid type: string \"x\", expected u32"},
        {"[1,2]", Presence::Optional, "1/2"},
        {"[1]", Presence::Optional, "1/-"},
        {"[1]", Presence::OptionalInObject, "invalid length 1, expected struct Pair with 2 elements"},
        {"[]", Presence::Optional, "invalid length 0, expected struct Pair with 2 elements"},
        {"[1,2,3]", Presence::Optional, "invalid length 3, expected 2 elements in sequence"},
        {"\"x\"", Presence::Optional, "invalid type: string \"x\", expected struct Pair"},
    };
    for (const auto& c : cases) {
        auto r = read_pair(json::RawValue::parse(c.text).value(), c.b_presence);
        std::string got =
            r.ok() ? std::to_string(r->a) + "/" + (r->b ? std::to_string(*r->b) : "-") : r.error().message();
        EXPECT_EQ(got, c.result) << c.text;
    }
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

TEST(JsonWriter, FloatsInShortestRoundTripForm) {
    struct Case {
        double value;
        std::string_view text;
    };
    // Plain decimal is used from 0.00001 up to 1e15, and exponent form is used outside that range.
    // Whole numbers get ".0", and non-finite values, which JSON cannot hold, are written as null.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {5.0, "5.0"},
        {0.1, "0.1"},
        {255.5, "255.5"},
        {-1.5, "-1.5"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {0.001, "0.001"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {1e300, "1e300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        json::Writer(out).f64(c.value);
        EXPECT_EQ(out, c.text);
        // Only finite values are read back, since null would not parse as a float. Each written
        // text must reproduce the exact double.
        if (std::isfinite(c.value)) {
            auto back = json::parse(out);
            ASSERT_TRUE(back.ok());
            EXPECT_EQ(back->as_float(), c.value) << out;
        }
    }
}

TEST(JsonWriter, DebugFloatForms) {
    struct Case {
        double value;
        std::string_view text;
    };
    // The debug form switches to exponent notation already at 1e-5. It spells non-finite values as
    // inf, -inf and NaN instead of null.
    const Case cases[] = {
        {0.0, "0.0"},
        {5.0, "5.0"},
        {0.1, "0.1"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {0.0001, "0.0001"},
        {0.00001, "1e-5"},
        {1.5e-7, "1.5e-7"},
        {-2.5, "-2.5"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::format_f64_debug(c.value), c.text);
}

TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        // Invalid UTF-8 would make the text frame invalid: replaced, nothing else lost.
        {"a\xFF"
         "b\xC3",
         "\"a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
    };
    // append_string appends the quotes as well. Each ill-formed byte becomes U+FFFD on its own, so
    // the three-byte surrogate encoding expands to three replacement characters.
    for (const auto& c : cases) {
        std::string out;
        json::append_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(JsonWriter, CompactStructure) {
    std::string out;
    // Writer inserts commas and colons itself, and each call returns the writer so calls chain.
    // u64_string and i64_string write numbers as quoted decimal strings.
    json::Writer w(out);
    w.begin_object();
    w.key("kind").string("k");
    w.key("list").begin_array().u64(1).i64(-2).null().boolean(true).begin_object().end_object().end_array();
    w.key("t").u64_string(18446744073709551615ull);
    w.key("n").i64_string(-7);
    w.key("e").begin_array().end_array();
    w.end_object();
    EXPECT_EQ(out, R"({"kind":"k","list":[1,-2,null,true,{}],"t":"18446744073709551615","n":"-7","e":[]})");
}

TEST(JsonWriter, ParsedValuesRoundTrip) {
    const std::string_view texts[] = {
        R"({"a":[1,-2,3.5,"x\n",true,false,null],"a":{}})",
        R"([[],{},[[{"k":"v"}]]])",
    };
    // Writing a parsed value reproduces compact input byte for byte, member order and duplicate
    // keys included.
    for (auto t : texts) EXPECT_EQ(json::to_string(json::parse(t).value()), t);
}

}  // namespace
