/*
 * Tests the readers that accept an unsigned 64-bit integer only as a decimal JSON string. The
 * cases cover null handling, the optional, required and non-zero variants, and the exact error
 * texts for bad digits, overflow and non-string kinds. Each case feeds raw JSON through raw_json
 * and compares one rendered outcome string.
 */
#include "json/javascript.hpp"

#include <gtest/gtest.h>

#include "support/raw_json.hpp"

namespace {

using namespace quarrow;
using namespace quarrow::json;

using quarrow::testing::raw_json;

TEST(OptionU64FromJavascript, Table) {
    struct {
        std::string_view json;
        std::string_view result;  // "none", the value, or the error text
    } const cases[] = {
        {"null", "none"},
        {R"("1000")", "1000"},
        {R"("+1000")", "1000"},
        {R"("0001000")", "1000"},
        {R"("0")", "0"},
        {R"("18446744073709551615")", "18446744073709551615"},
        {R"("18446744073709551616")", "number too large to fit in target type"},
        {R"("")", "cannot parse integer from empty string"},
        {R"("+")", "invalid digit found in string"},
        {R"("-")", "invalid digit found in string"},
        {R"("-5")", "invalid digit found in string"},
        {R"("+-5")", "invalid digit found in string"},
        {R"(" 5")", "invalid digit found in string"},
        {R"("5 ")", "invalid digit found in string"},
        {R"("1.0")", "invalid digit found in string"},
        {R"("1e3")", "invalid digit found in string"},
        {R"("0x10")", "invalid digit found in string"},
        {"1000", "invalid type: integer `1000`, expected a string-encoded u64"},
        {"-1", "invalid type: integer `-1`, expected a string-encoded u64"},
        {"1.5", "invalid type: floating point `1.5`, expected a string-encoded u64"},
        {"true", "invalid type: boolean `true`, expected a string-encoded u64"},
        {"[]", "invalid type: sequence, expected a string-encoded u64"},
        {"{}", "invalid type: map, expected a string-encoded u64"},
    };
    for (const auto& c : cases) {
        auto r = deserialize_option_u64_from_javascript(raw_json(c.json));
        // Collapses the three outcomes into one string so one table column covers them: the error
        // message on failure, "none" for null read as an empty optional, otherwise the decimal
        // value. For example, "0001000" renders as "1000".
        std::string got = !r.ok() ? r.error().message() : (*r ? std::to_string(**r) : "none");
        EXPECT_EQ(got, c.result) << c.json;
    }
}

TEST(U64FromJavascript, RequiredAndNonZero) {
    EXPECT_EQ(deserialize_u64_from_javascript(raw_json("null")).error().message(),
              "invalid type: null, expected a string-encoded u64");
    EXPECT_EQ(*deserialize_u64_from_javascript(raw_json(R"("42")")), 42u);
    // Every spelling that parses to zero is refused with the same message, including a leading
    // plus and leading zeros, so zero is judged on the value and not on the text.
    for (std::string_view zero : {R"("0")", R"("+0")", R"("000")"}) {
        EXPECT_EQ(deserialize_non_zero_u64_from_javascript(raw_json(zero)).error().message(),
                  "number would be zero for non-zero type")
            << zero;
    }
    EXPECT_EQ(*deserialize_non_zero_u64_from_javascript(raw_json(R"("1")")), 1u);
    // Null gives an empty optional rather than an error, while a zero string still fails: the
    // optional wrapper admits absence but never zero.
    EXPECT_FALSE(deserialize_optional_non_zero_u64_from_javascript(raw_json("null"))->has_value());
    EXPECT_EQ(deserialize_optional_non_zero_u64_from_javascript(raw_json(R"("0")")).error().message(),
              "number would be zero for non-zero type");
}

}  // namespace
