/*
 * Tests SignalDescriptors built from a design hierarchy, and the free function element_type. The
 * table has an entry for every id from 1 to the largest; ids with no signal read as Unsupported.
 * When one id appears more than once, the last one visited depth-first wins. A huge id switches to
 * sparse storage with the same answers. element_type maps a flat element index of an array or
 * record to its scalar type. Small builders make the types, modules and hierarchies.
 */
#include "simulation/signal_descriptors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarrow::simulation {
namespace {

using tavrin::DesignHierarchy;
using tavrin::Module;
using tavrin::ModuleKind;
using tavrin::RecordField;
using tavrin::Signal;
using tavrin::SignalType;

SignalType bit() { return SignalType{SignalType::Bit{}}; }
SignalType logic() { return SignalType{SignalType::Logic{}}; }
// The default range −10..10 lets integer() compare equal to itself in the expected values.
SignalType integer(std::int64_t min = -10, std::int64_t max = 10) {
    return SignalType{SignalType::Integer{min, max, tavrin::Direction::To}};
}
SignalType real() { return SignalType{SignalType::Real{0.0, 1.0, tavrin::Direction::To}}; }
// Indices run from 0 to count − 1. The element type is boxed because SignalType holds itself.
SignalType array(std::uint32_t count, SignalType element) {
    SignalType::Array a;
    a.left = 0;
    a.right = static_cast<std::int32_t>(count) - 1;
    a.element_count = count;
    a.element_type = tavrin::Box<SignalType>(std::move(element));
    return SignalType{std::move(a)};
}
// In the cases below, the third value of each RecordField is the flat index where that field
// starts, and count is the total number of elements.
SignalType record(std::vector<RecordField> fields, std::uint32_t count) {
    return SignalType{SignalType::Record{std::move(fields), count}};
}

// Each module gets the same name and a Package kind, since only the signals and nesting matter
// here.
Module module(std::vector<Signal> signals, std::vector<Module> submodules = {}) {
    Module m;
    m.name = "m";
    m.kind = ModuleKind{ModuleKind::Package{}};
    m.signals = std::move(signals);
    m.submodules = std::move(submodules);
    return m;
}

DesignHierarchy hierarchy(std::vector<Module> roots) {
    DesignHierarchy h;
    h.simulation_id = 1;
    h.root_modules = std::move(roots);
    return h;
}

// Ids start at 1: with largest id 5 the table has length 5, ids 1 to 4 read Unsupported, and 0 and
// 6 give nullptr.
TEST(SignalDescriptors, TableHasOneEntryPerIdUpToTheLargest) {
    auto d = SignalDescriptors::from_design_hierarchy(hierarchy({module({Signal{"s", 5, bit()}})}));
    EXPECT_EQ(d->table_length(), 5u);
    EXPECT_FALSE(d->is_sparse());
    for (std::uint32_t id = 1; id <= 4; ++id) {
        ASSERT_NE(d->get(id), nullptr) << id;
        EXPECT_TRUE(std::holds_alternative<SignalType::Unsupported>(d->get(id)->v)) << id;
    }
    ASSERT_NE(d->get(5), nullptr);
    EXPECT_EQ(*d->get(5), bit());
    EXPECT_EQ(d->get(0), nullptr);
    EXPECT_EQ(d->get(6), nullptr);
}

// With no signals, the table is empty and no id resolves.
TEST(SignalDescriptors, EmptyHierarchyAnswersNothing) {
    auto d = SignalDescriptors::from_design_hierarchy(hierarchy({}));
    EXPECT_EQ(d->table_length(), 0u);
    EXPECT_EQ(d->get(0), nullptr);
    EXPECT_EQ(d->get(1), nullptr);
}

TEST(SignalDescriptors, LastVisitedSignalWinsDepthFirstSignalsBeforeSubmodules) {
    // Visiting order: root A's signals (id 3: Bit), then A's submodule (id 3: Logic),
    // then root B (id 3: Real). B is visited last.
    auto d = SignalDescriptors::from_design_hierarchy(hierarchy({
        module({Signal{"a", 3, bit()}}, {module({Signal{"sub", 3, logic()}})}),
        module({Signal{"b", 3, real()}}),
    }));
    // Root B is visited after A's submodule, so Real replaces Logic, which had replaced Bit.
    EXPECT_EQ(*d->get(3), real());

    // Within one module the submodule comes after the module's own signals.
    auto d2 = SignalDescriptors::from_design_hierarchy(
        hierarchy({module({Signal{"a", 2, bit()}}, {module({Signal{"sub", 2, logic()}})})}));
    EXPECT_EQ(*d2->get(2), logic());
}

// The hierarchy comes back equal to the one passed in, name included.
TEST(SignalDescriptors, KeepsTheHierarchy) {
    auto h = hierarchy({module({Signal{"s", 1, bit()}})});
    h.name = "tb";
    auto d = SignalDescriptors::from_design_hierarchy(h);
    EXPECT_EQ(d->design_hierarchy(), h);
}

// A signal id near 2^32 must not make the table allocate one entry per id.
TEST(SignalDescriptors, HugeIdsUseSparseStorageWithTheSameAnswers) {
    // The largest 32-bit id.
    const std::uint32_t huge = 4294967295u;
    auto d = SignalDescriptors::from_design_hierarchy(hierarchy(
        {module({Signal{"a", 7, bit()}, Signal{"b", huge, logic()}, Signal{"c", huge - 10, integer()}})}));
    EXPECT_TRUE(d->is_sparse());
    // Even in sparse storage, the table length reports the largest id.
    EXPECT_EQ(d->table_length(), huge);
    EXPECT_EQ(*d->get(7), bit());
    EXPECT_EQ(*d->get(huge), logic());
    EXPECT_EQ(*d->get(huge - 10), integer());
    // Ids up to the largest without a signal still read as Unsupported.
    for (std::uint32_t id : {1u, 6u, 8u, 1000000u, huge - 1}) {
        ASSERT_NE(d->get(id), nullptr) << id;
        EXPECT_TRUE(std::holds_alternative<SignalType::Unsupported>(d->get(id)->v)) << id;
    }
    EXPECT_EQ(d->get(0), nullptr);
}

// In sparse storage, the submodule's Real still replaces the parent's Bit.
TEST(SignalDescriptors, SparseStorageKeepsLastVisitedWins) {
    const std::uint32_t huge = 4000000000u;
    auto d = SignalDescriptors::from_design_hierarchy(
        hierarchy({module({Signal{"a", huge, bit()}}, {module({Signal{"b", huge, real()}})})}));
    ASSERT_TRUE(d->is_sparse());
    EXPECT_EQ(*d->get(huge), real());
}

struct ElementCase {
    std::string name;
    SignalType type;
    std::uint32_t index;
    std::optional<SignalType> expected;
};

class ElementTypeTest : public ::testing::TestWithParam<ElementCase> {};

TEST_P(ElementTypeTest, AnswersTheScalarTypeOfTheElement) {
    const auto& c = GetParam();
    // nullptr means no scalar exists at that index: the index is past the end, falls in a gap, or
    // reaches an Unsupported type.
    const SignalType* got = element_type(c.type, c.index);
    if (!c.expected) {
        EXPECT_EQ(got, nullptr);
    } else {
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(*got, *c.expected);
    }
}

// In the array of 32 arrays of 8, the index is bounded by the outer count, so 32 is past the end.
// Index 13 goes to inner index 13 % 8 = 5, which is Logic. In the six records of two elements,
// index 5 gives 5 % 2 = 1, field b, which is Real. Inner arrays of length 0 give nullptr.
std::vector<ElementCase> element_cases() {
    const SignalType rec = record({RecordField{"i", integer(), 0}, RecordField{"v", array(4, bit()), 1}}, 5);
    return {
        {"ArrayOfBitsLastIndex", array(8, bit()), 7, bit()},
        {"ArrayOfBitsPastEnd", array(8, bit()), 8, std::nullopt},
        {"ArrayOfArraysDescendsModulo", array(32, array(8, logic())), 13, logic()},
        {"ArrayOfArraysPastEnd", array(32, array(8, logic())), 32, std::nullopt},
        {"RecordSecondField", rec, 3, bit()},
        {"RecordFirstField", rec, 0, integer()},
        {"RecordPastEnd", rec, 5, std::nullopt},
        {"RecordGapBetweenFields", record({RecordField{"a", bit(), 0}, RecordField{"b", bit(), 2}}, 3), 1,
         std::nullopt},
        {"LogicIndexOne", logic(), 1, std::nullopt},
        {"LogicIndexZero", logic(), 0, logic()},
        {"IntegerIndexZero", integer(), 0, integer()},
        {"RealIndexZero", real(), 0, real()},
        {"UnsupportedIndexZero", SignalType{SignalType::Unsupported{}}, 0, std::nullopt},
        {"ArrayOfUnsupported", array(4, SignalType{SignalType::Unsupported{}}), 2, std::nullopt},
        // Inconsistent input: a non-empty array whose element type counts no elements.
        {"ArrayOfEmptyArrays", array(4, array(0, bit())), 1, std::nullopt},
        {"ArrayOfRecords", array(6, record({RecordField{"a", bit(), 0}, RecordField{"b", real(), 1}}, 2)), 5,
         real()},
    };
}

// Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(Cases, ElementTypeTest, ::testing::ValuesIn(element_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quarrow::simulation
