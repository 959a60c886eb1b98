// Which path answers LayerTree::value_at: a stored layer bin (the fast path)
// or the shards. Both give the same value, so the test watches the sharded
// array's accessed flag, which only the shard path sets.
#include "simulation/layer_tree/layer_tree.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "store_test_support.hpp"

namespace lt = quarrow::simulation::layer_tree;
using store_test::raw;
using store_test::RawEvent;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// 200 events, one every 40 fs from 0 (value = index): bin 0 of the 10^4 layer
// holds all of them and is stored; the 10^3 and 10^2 layers see too few
// events per bin to store any; the coarse layers store every bin with an event.
lt::LayerTree<std::int64_t> fixture() {
    lt::LayerTree<std::int64_t> tree;
    std::vector<RawEvent> events;
    for (std::uint64_t t = 0; t < 200; ++t) events.push_back(raw(t * 40, 0, t));
    tree.push(events);
    return tree;
}

TEST(LayerTreeValueAtPath, OnlyTheEndOfAStoredDisplayBinIsAnsweredFromTheLayer) {
    const auto tree = fixture();
    ASSERT_NE(tree.layers()[2].bins().find(0), nullptr);
    ASSERT_TRUE(tree.layers()[1].bins().empty());
    ASSERT_TRUE(tree.layers()[0].bins().empty());

    struct Case {
        const char* what;
        std::uint64_t physical;
        std::uint64_t delta;
        std::uint64_t binning_factor;
        std::int64_t expected;
        bool from_layer;
    };
    const Case cases[] = {
        {"end of a stored display bin", 9'999, kMax, 10'000, 199, true},
        {"the same time at delta 0", 9'999, 0, 10'000, 199, false},
        {"one delta before the end of the time step", 9'999, kMax - 1, 10'000, 199, false},
        {"not the last instant of the display bin", 9'998, kMax, 10'000, 199, false},
        {"display bin not stored in a layer that has bins", 19'999, kMax, 10'000, 199, false},
        {"layer without stored bins", 999, kMax, 1'000, 24, false},
        {"binning factor 1", 4'999, kMax, 1, 124, false},
        {"binning factor 0", 4'999, kMax, 0, 124, false},
        {"binning factor with no layer", 49, kMax, 50, 1, false},
        {"the largest time does not wrap into a bin end", kMax, kMax, 10'000, 199, false},
        {"a coarse layer's bin", 9'999'999'999'999, kMax, 10'000'000'000'000, 199, true},
    };
    for (const Case& c : cases) {
        tree.array().offload_if_accessed();  // clears the flag
        ASSERT_FALSE(tree.array().accessed()) << c.what;
        EXPECT_EQ(tree.value_at(c.physical, c.delta, c.binning_factor), c.expected) << c.what;
        EXPECT_EQ(tree.array().accessed(), !c.from_layer)
            << c.what << (c.from_layer ? ": answered from the shards" : ": answered from a layer bin");
    }
}

}  // namespace
