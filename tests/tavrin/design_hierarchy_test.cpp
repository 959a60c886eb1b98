/*
 * Checks the design hierarchy types outside the wire codec: JSON output of signal types and module
 * trees, deep copies through Module::clone, the element-count queries and the debug text. array_of
 * wraps an element type in a Box. sample_tree builds a two-level tree that the JSON, clone and
 * debug tests all use, so one fixture is checked in each form.
 */
#include "tavrin/src/design_hierarchy.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace {

using namespace tavrin;

std::string json_of(const SignalType& t) {
    std::string out;
    quarrow::json::Writer w(out);
    write_json(w, t);
    return out;
}

// The aggregate order is left, right, direction, count and then the boxed element type; the
// element is moved into the Box.
SignalType array_of(SignalType element, std::int32_t left, std::int32_t right, Direction d,
                    std::uint32_t count) {
    return SignalType::Array{left, right, d, count, Box<SignalType>(std::move(element))};
}

TEST(SignalTypeJson, EveryKind) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        SignalType type;
        std::string_view json;
    };
    // Bit, Logic and Unsupported are bare strings, while every other kind is an object with one
    // key, the kind name. The int64 extremes appear exactly, infinite and NaN reals become null,
    // and arrays and records nest their element and field types.
    const Case cases[] = {
        {SignalType::Bit{}, R"("Bit")"},
        {SignalType::Logic{}, R"("Logic")"},
        {SignalType::Unsupported{}, R"("Unsupported")"},
        {SignalType::Integer{-128, 127, Direction::To},
         R"({"Integer":{"min":-128,"max":127,"direction":"To"}})"},
        {SignalType::Integer{INT64_MIN, INT64_MAX, Direction::Downto},
         R"({"Integer":{"min":-9223372036854775808,"max":9223372036854775807,"direction":"Downto"}})"},
        {SignalType::Real{0.1, 1.0, Direction::To}, R"({"Real":{"min":0.1,"max":1.0,"direction":"To"}})"},
        {SignalType::Real{-inf, std::nan(""), Direction::To},
         R"({"Real":{"min":null,"max":null,"direction":"To"}})"},
        {array_of(SignalType::Logic{}, 7, 0, Direction::Downto, 8),
         R"({"Array":{"left":7,"right":0,"direction":"Downto","element_count":8,"element_type":"Logic"}})"},
        {array_of(array_of(SignalType::Bit{}, 0, 1, Direction::To, 2), -1, 1, Direction::To, 6),
         R"({"Array":{"left":-1,"right":1,"direction":"To","element_count":6,"element_type":)"
         R"({"Array":{"left":0,"right":1,"direction":"To","element_count":2,"element_type":"Bit"}}}})"},
        {SignalType::Record{{}, 0}, R"({"Record":{"fields":[],"element_count":0}})"},
        {SignalType::Record{{RecordField{"a", SignalType::Bit{}, 0},
                             RecordField{"b", array_of(SignalType::Logic{}, 0, 1, Direction::To, 2), 1}},
                            3},
         R"({"Record":{"fields":[{"name":"a","typ":"Bit","element_offset":0},)"
         R"({"name":"b","typ":{"Array":{"left":0,"right":1,"direction":"To","element_count":2,)"
         R"("element_type":"Logic"}},"element_offset":1}],"element_count":3}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_of(c.type), c.json);
}

// Parses the JSON back and reads the "min" member: the first member of the object under "Real".
// Each double must come back bit for bit, including 0.1 and the largest finite double.
TEST(SignalTypeJson, RealBoundsReadBackExactly) {
    for (double d : {1.0, 0.1, -2.5e-300, 1.7976931348623157e308, 123456.789}) {
        auto v = quarrow::json::parse(json_of(SignalType::Real{d, d, Direction::To}));
        ASSERT_TRUE(v.ok());
        const auto& inner = v->as_object()[0].value.as_object();
        EXPECT_EQ(inner[0].value.as_double(), d);
    }
}

// The leaf is an unnamed Package with one Integer signal. It is copied into top's submodules, next
// to a Logic clock and an eight-element Logic bus.
Module sample_tree() {
    Module leaf;
    leaf.name = std::nullopt;
    leaf.kind.v = ModuleKind::Package{};
    leaf.signals.push_back(Signal{"count", 3, SignalType::Integer{-128, 127, Direction::To}});

    Module top;
    top.name = "top";
    top.kind.v = ModuleKind::DesignEntity{"top", "rtl"};
    top.submodules.push_back(leaf);
    top.signals.push_back(Signal{"clk", 1, SignalType::Logic{}});
    top.signals.push_back(Signal{"bus", 2, array_of(SignalType::Logic{}, 7, 0, Direction::Downto, 8)});
    return top;
}

// Keys follow the field order, an absent name is written as null, and a Package kind is a bare
// string. An empty module list gives "[]".
TEST(ModuleJson, TreeInFieldOrder) {
    EXPECT_EQ(
        to_json(sample_tree()),
        R"({"name":"top","kind":{"DesignEntity":{"entity":"top","architecture":"rtl"}},)"
        R"("submodules":[{"name":null,"kind":"Package","submodules":[],)"
        R"("signals":[{"name":"count","id":3,"typ":{"Integer":{"min":-128,"max":127,"direction":"To"}}}]}],)"
        R"("signals":[{"name":"clk","id":1,"typ":"Logic"},)"
        R"({"name":"bus","id":2,"typ":{"Array":{"left":7,"right":0,"direction":"Downto",)"
        R"("element_count":8,"element_type":"Logic"}}}]})");
    std::string out;
    quarrow::json::Writer w(out);
    write_json(w, std::vector<Module>{});
    EXPECT_EQ(out, "[]");
}

// The Box pointers and the submodule buffers differ, so clone copies the whole tree. Changing a
// nested name and replacing an array's element type on the copy leave the source unchanged.
TEST(ModuleClone, DeepCopySharesNothing) {
    std::vector<Module> source{sample_tree(), sample_tree()};
    std::vector<Module> copy = Module::clone(source);
    ASSERT_EQ(copy, source);
    const auto& src_array = std::get<SignalType::Array>(source[0].signals[1].typ.v);
    const auto& copy_array = std::get<SignalType::Array>(copy[0].signals[1].typ.v);
    EXPECT_NE(src_array.element_type.get(), copy_array.element_type.get());
    EXPECT_NE(source[0].submodules.data(), copy[0].submodules.data());
    // Changing the copy leaves the source as it was.
    copy[0].submodules[0].signals[0].name = "changed";
    std::get<SignalType::Array>(copy[0].signals[1].typ.v).element_type = SignalType(SignalType::Bit{});
    EXPECT_EQ(source[0].submodules[0].signals[0].name, "count");
    EXPECT_EQ(*src_array.element_type, SignalType(SignalType::Logic{}));
    EXPECT_NE(copy, source);
}

TEST(SignalTypeQueries, CompositeAndCounts) {
    EXPECT_FALSE(SignalType(SignalType::Bit{}).is_composite());
    // A scalar counts as one element, while Array and Record report their stored element_count. A
    // Record's tag() is 5, the same as the Record type tag on the wire.
    EXPECT_EQ(SignalType(SignalType::Integer{}).element_count(), 1u);
    EXPECT_TRUE(array_of(SignalType::Bit{}, 0, 3, Direction::To, 4).is_composite());
    EXPECT_EQ(array_of(SignalType::Bit{}, 0, 3, Direction::To, 4).element_count(), 4u);
    EXPECT_EQ(SignalType(SignalType::Record{{}, 5}).element_count(), 5u);
    EXPECT_EQ(SignalType(SignalType::Record{{}, 5}).tag(), 5u);
}

TEST(DesignHierarchyDebug, DiagnosticForm) {
    DesignHierarchy h;
    h.simulation_id = 255;
    h.name = "tb";
    h.start_time = 0.0;
    h.root_modules.push_back(sample_tree());
    // The debug text shows an optional name as Some(..) or None, an id wrapped in its type name,
    // and a double with a decimal point (0.0).
    EXPECT_EQ(debug(h),
              "DesignHierarchy { simulation_id: SimulationId(255), name: Some(\"tb\"), start_time: 0.0, "
              "root_modules: [Module { name: Some(\"top\"), kind: DesignEntity { entity: \"top\", "
              "architecture: \"rtl\" }, submodules: [Module { name: None, kind: Package, submodules: [], "
              "signals: [Signal { name: \"count\", id: SignalInstanceId(3), typ: Integer { min: -128, "
              "max: 127, direction: To } }] }], signals: [Signal { name: \"clk\", id: SignalInstanceId(1), "
              "typ: Logic }, Signal { name: \"bus\", id: SignalInstanceId(2), typ: Array { left: 7, "
              "right: 0, direction: Downto, element_count: 8, element_type: Logic } }] }] }");
    // 1e16 is printed in exponent form and -0.5 in plain form, and a quote inside a field name is
    // escaped.
    EXPECT_EQ(debug(SignalType::Real{1e16, -0.5, Direction::To}),
              "Real { min: 1e16, max: -0.5, direction: To }");
    EXPECT_EQ(debug(SignalType::Record{{RecordField{"f\"", SignalType::Bit{}, 2}}, 1}),
              "Record { fields: [RecordField { name: \"f\\\"\", typ: Bit, element_offset: 2 }], "
              "element_count: 1 }");
}

}  // namespace
