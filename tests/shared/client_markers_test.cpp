// The marker record: which marker each simulation reports as clients set
// markers, declare focus and leave.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shared/client_markers.hpp"

namespace {

using quarrow::shared::ClientMarkersData;
using quarrow::shared::MarkerPosition;

// Two distinct simulation ids; scenarios check reports for kSim, and kOther serves only as an
// unrelated simulation.
constexpr tavrin::SimulationId kSim = 5;
constexpr tavrin::SimulationId kOther = 6;
// Three distinct client ids used as actors in the scenarios.
constexpr std::uint16_t A = 0xa000, B = 0xb000, C = 0xc000;

struct SetMarker {
    std::uint16_t client;
    std::uint64_t physical;
    std::optional<std::string> name;
    // Defaults to kSim, so a step names a simulation only when it targets another one.
    tavrin::SimulationId sim = kSim;
};
struct Focus {
    std::uint16_t client;
    tavrin::SimulationId sim = kSim;
};
struct Remove {
    std::uint16_t client;
};
using Step = std::variant<SetMarker, Focus, Remove>;

struct Case {
    const char* name;
    std::vector<Step> steps;
    // Empty means no marker may be reported for kSim after the steps.
    std::optional<MarkerPosition> reported;  // for kSim afterwards
};

void apply(ClientMarkersData& m, const Step& step) {
    // The marker's physical time is paired with a logical time of 0.
    if (auto* s = std::get_if<SetMarker>(&step)) m.set_marker(s->client, s->sim, {s->physical, 0}, s->name);
    if (auto* f = std::get_if<Focus>(&step)) m.set_focused_client(f->client, f->sim);
    if (auto* r = std::get_if<Remove>(&step)) m.remove_client(r->client);
}

class Scenario : public ::testing::TestWithParam<Case> {};

TEST_P(Scenario, ReportsTheFocusedClientsMarker) {
    ClientMarkersData m;
    // Steps apply in order, since each case depends on the order of focus and marker events.
    for (const auto& step : GetParam().steps) apply(m, step);
    EXPECT_EQ(m.get_marker_position(kSim), GetParam().reported);
    // No operation ever reports a marker for a simulation nobody touched.
    EXPECT_EQ(m.get_marker_position(99), std::nullopt);
}

MarkerPosition at(std::uint64_t physical, std::string name = "") {
    // An empty name by default, which matches the empty name reported for an unnamed marker.
    return MarkerPosition{std::move(name), {physical, 0}};
}

// Each case's name field becomes the test's name in the output.
INSTANTIATE_TEST_SUITE_P(
    Markers, Scenario,
    ::testing::Values(
        Case{"nothing_focused", {SetMarker{A, 1000, "m"}}, std::nullopt},
        Case{"focused_then_marker", {Focus{A}, SetMarker{A, 1000, "m"}}, at(1000, "m")},
        Case{"unnamed_marker_reports_empty_name", {Focus{A}, SetMarker{A, 1000, std::nullopt}}, at(1000)},
        Case{"other_clients_marker_changes_nothing",
             {Focus{A}, SetMarker{A, 1000, "m"}, SetMarker{B, 2000, "b"}},
             at(1000, "m")},
        Case{"focus_after_marker_reports_at_once",
             {Focus{A}, SetMarker{A, 1000, "m"}, SetMarker{B, 2000, "b"}, Focus{B}},
             at(2000, "b")},
        Case{"focus_without_marker_keeps_previous_report",
             {Focus{A}, SetMarker{A, 1000, "m"}, Focus{C}},
             at(1000, "m")},
        Case{"first_marker_of_new_focus_replaces_it",
             {Focus{A}, SetMarker{A, 1000, "m"}, Focus{C}, SetMarker{C, 3000, "c"}},
             at(3000, "c")},
        Case{"second_marker_replaces_first",
             {Focus{A}, SetMarker{A, 1000, "m"}, SetMarker{A, 4000, std::nullopt}},
             at(4000)},
        Case{"focused_client_leaving_drops_report",
             {Focus{A}, SetMarker{A, 1000, "m"}, Remove{A}},
             std::nullopt},
        Case{"unfocused_client_leaving_changes_nothing",
             {Focus{A}, SetMarker{A, 1000, "m"}, SetMarker{B, 2000, std::nullopt}, Remove{B}},
             at(1000, "m")},
        Case{"previous_focus_leaving_keeps_its_report_until_new_focus_sets_one",
             {Focus{A}, SetMarker{A, 1000, "m"}, Focus{C}, Remove{A}},
             at(1000, "m")},
        Case{"marker_of_another_simulation_is_not_reported",
             {Focus{A}, SetMarker{A, 1000, "m"}, SetMarker{B, 7000, "x", kOther}, Focus{B, kOther}},
             at(1000, "m")}),
    [](const auto& info) { return std::string(info.param.name); });

// A focused client that never set a marker and leaves must not stay focused:
// another connection from the same port would otherwise report its marker
// for a simulation it never declared focus on.
TEST(ClientMarkers, AFocusedClientLeavingWithoutMarkerIsNoLongerFocused) {
    ClientMarkersData m;
    m.set_focused_client(A, kSim);
    m.set_marker(B, kSim, {2000, 0}, "b");
    m.set_focused_client(C, kSim);
    // C is focused and has set no marker when it leaves.
    m.remove_client(C);
    // The focus entry for kSim is gone entirely, not left pointing at C.
    EXPECT_FALSE(m.focused_clients().contains(kSim));
    EXPECT_EQ(m.get_marker_position(kSim), std::nullopt);
    // A later connection from the same port sets a marker without declaring focus.
    m.set_marker(C, kSim, {9000, 0}, "reused port");
    EXPECT_EQ(m.get_marker_position(kSim), std::nullopt);
    // Two markers, B's and the new C's; neither one is reported, because no client is focused.
    EXPECT_EQ(m.markers().size(), 2u);
}

TEST(ClientMarkers, TheMapsNeverHoldTwoMarkersOfOneClient) {
    ClientMarkersData m;
    m.set_marker(A, kSim, {1, 0}, "one");
    // Same client and simulation; the second marker overwrites the first.
    m.set_marker(A, kSim, {2, 3}, "two");
    ASSERT_EQ(m.markers().size(), 1u);
    // The stored time is the second one, logical part 3 included.
    EXPECT_EQ(m.markers().at(A).time, (tavrin::LogicalTime{2, 3}));
    EXPECT_EQ(m.markers().at(A).name, "two");
    m.remove_client(A);
    EXPECT_TRUE(m.markers().empty());
}

}  // namespace
