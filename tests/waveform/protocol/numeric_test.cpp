/*
 * Checks the JSON reading, writing and debug text of NumericValueJavascript against fixed tables.
 * Reading turns a JSON number into Number, a double. A string holding an integer becomes Integer
 * when it fits the signed 64-bit range, or UnsignedInteger when it fits only the unsigned range,
 * and every other input fails with one message. Writing puts Number out as a JSON number, or as
 * null when it is not finite, and both integer kinds as quoted strings; every finite value written
 * reads back equal.
 */
#include "waveform/protocol/numeric.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "support/raw_json.hpp"

namespace {

using namespace quarrow;
using namespace quarrow::waveform::protocol;

// Wraps the shared test parser so the tables can hold plain JSON text.
json::RawValue parsed(std::string_view text) { return quarrow::testing::raw_json(text); }

struct Case {
    std::string_view json;
    std::string_view result;  // "none", the value, or the error text
};

TEST(NumericValueJavascriptRead, Table) {
    // A bare number too large for any integer type, such as 2 to the 64th, is still read as a
    // double. Inside quotes the same digits overflow the unsigned range and are refused. The
    // quoted int64 and uint64 limits are accepted, a leading plus is allowed, and fractions and
    // empty strings are never integers.
    const Case cases[] = {
        {"5", "Number(5.0)"},
        {"5.0", "Number(5.0)"},
        {"-5", "Number(-5.0)"},
        {"255.5", "Number(255.5)"},
        {"1e20", "Number(1e20)"},
        {"18446744073709551616", "Number(1.8446744073709552e19)"},
        {R"("5")", "Integer(5)"},
        {R"("-5")", "Integer(-5)"},
        {R"("+5")", "Integer(5)"},
        {R"("0")", "Integer(0)"},
        {R"("-9223372036854775808")", "Integer(-9223372036854775808)"},
        {R"("9223372036854775807")", "Integer(9223372036854775807)"},
        {R"("9223372036854775808")", "UnsignedInteger(9223372036854775808)"},
        {R"("+18446744073709551615")", "UnsignedInteger(18446744073709551615)"},
        {R"("18446744073709551616")",
         "data did not match any variant of untagged enum NumericValueJavascript"},
        {R"("-9223372036854775809")",
         "data did not match any variant of untagged enum NumericValueJavascript"},
        {R"("1.5")", "data did not match any variant of untagged enum NumericValueJavascript"},
        {R"("abc")", "data did not match any variant of untagged enum NumericValueJavascript"},
        {R"("")", "data did not match any variant of untagged enum NumericValueJavascript"},
        {"true", "data did not match any variant of untagged enum NumericValueJavascript"},
        {"null", "data did not match any variant of untagged enum NumericValueJavascript"},
        {"[1]", "data did not match any variant of untagged enum NumericValueJavascript"},
        {"{}", "data did not match any variant of untagged enum NumericValueJavascript"},
    };
    for (const auto& c : cases) {
        auto r = read_numeric_value_javascript(parsed(c.json));
        // One string compares both outcomes: the debug text on success, or the error message on
        // failure.
        EXPECT_EQ(r.ok() ? debug(*r) : r.error().message(), c.result) << c.json;
    }
}

TEST(NumericValueJavascriptWrite, Table) {
    const double inf = std::numeric_limits<double>::infinity();
    struct W {
        NumericValueJavascript value;
        std::string_view json;
    };
    const W cases[] = {
        {NumericValueJavascript::number(0.1), "0.1"},
        {NumericValueJavascript::number(5.0), "5.0"},
        {NumericValueJavascript::number(-2.5e-7), "-2.5e-7"},
        {NumericValueJavascript::number(inf), "null"},
        {NumericValueJavascript::number(std::nan("")), "null"},
        {NumericValueJavascript::integer(-7), R"("-7")"},
        {NumericValueJavascript::integer(INT64_MIN), R"("-9223372036854775808")"},
        {NumericValueJavascript::unsigned_integer(UINT64_MAX), R"("18446744073709551615")"},
    };
    for (const auto& c : cases) {
        std::string out;
        json::Writer w(out);
        write_json(w, c.value);
        EXPECT_EQ(out, c.json);
        // What is written reads back to the same value (non-finite floats excepted).
        if (out != "null") {
            EXPECT_EQ(*read_numeric_value_javascript(parsed(out)), c.value) << out;
        }
    }
}

// Debug text uses an exponent for 1e16 and 1e-5, a trailing .0 for zero, and inf for infinities.
TEST(NumericValueJavascriptDebug, FloatForms) {
    EXPECT_EQ(debug(NumericValueJavascript::number(1e16)), "Number(1e16)");
    EXPECT_EQ(debug(NumericValueJavascript::number(0.00001)), "Number(1e-5)");
    EXPECT_EQ(debug(NumericValueJavascript::number(0.0)), "Number(0.0)");
    EXPECT_EQ(debug(NumericValueJavascript::number(-std::numeric_limits<double>::infinity())),
              "Number(-inf)");
    // Equality includes the variant, so the same number held as different kinds compares unequal.
    EXPECT_NE(NumericValueJavascript::integer(5), NumericValueJavascript::unsigned_integer(5));
    EXPECT_NE(NumericValueJavascript::integer(5), NumericValueJavascript::number(5.0));
}

}  // namespace
