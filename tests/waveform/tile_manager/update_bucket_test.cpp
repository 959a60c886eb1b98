// The update bucket: edits merge into one pending record, raises into one
// stored permit, and a take leaves the empty record.
#include "waveform/update_bucket.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/runtime_fixture.hpp"
#include "tests/waveform/tile_manager/fake_simulation.hpp"
#include "waveform/tile_manager.hpp"

namespace quarrow::waveform {
namespace {

using protocol::MinMax;
using protocol::NumericValueJavascript;

class UpdateBucketTest : public quarrow::testing::RuntimeFixture {};

// Waits once; the record's recreate set goes to `recreated`, then `woke` is set.
// (Parameters, not lambda captures: the task outlives the expression that spawns it.)
runtime::Task<void> wait_once(TileUpdateBucket* bucket, std::set<tavrin::SignalInstanceId>* recreated,
                              std::atomic<bool>* woke) {
    auto waiting = bucket->wait_for_update();
    auto record = co_await std::move(waiting);
    *recreated = record.recreate;
    *woke = true;
}

TEST_F(UpdateBucketTest, TileEditsMergeIntoOneRecord) {
    TileUpdateBucket bucket;
    const ValueRange r1{MinMax{NumericValueJavascript::number(0), NumericValueJavascript::number(1)}};
    const ValueRange r2{MinMax{NumericValueJavascript::integer(-3), NumericValueJavascript::integer(3)}};
    bucket.set_simulation_time({5, 0});
    bucket.set_simulation_time({9, 2});
    bucket.set_section({10, std::nullopt, 2, 100});
    bucket.set_section({20, 1, 4, 200});
    bucket.set_visible_signals({{1, 0}, {2, 0}});
    bucket.set_visible_signals({{3, 0}});
    bucket.set_signal_y_range({1, 0}, r1);
    bucket.set_signal_y_range({1, 0}, r2);
    bucket.set_signal_y_range({2, 0}, std::nullopt);
    bucket.recreate_signal(7);
    bucket.recreate_signal(7);
    bucket.expand_physical_time(40);
    bucket.collapse_physical_time(40);  // the latest request for a time wins
    bucket.collapse_physical_time(50);
    bucket.expand_physical_time(50);
    bucket.set_glitch_binning_factor(3);

    TileUpdatePending expected;
    expected.simulation_time = tavrin::LogicalTime{9, 2};
    expected.section = VisibleWaveformSection{20, 1, 4, 200};
    expected.visible_signals = std::vector<FrontendSignalId>{{3, 0}};
    expected.y_ranges = {{{1, 0}, r2}, {{2, 0}, std::nullopt}};
    expected.recreate = {7};
    expected.expanded = {50};
    expected.collapsed = {40};
    expected.glitch_binning_factor = 3;
    EXPECT_TRUE(bucket.has_pending());
    EXPECT_EQ(bucket.take(), expected);
    EXPECT_FALSE(bucket.has_pending());
    EXPECT_EQ(bucket.take(), TileUpdatePending{});
}

TEST_F(UpdateBucketTest, RaisesBeforeAWaitCountAsOne) {
    TileUpdateBucket bucket;
    bucket.set_glitch_binning_factor(2);
    bucket.set_glitch_binning_factor(5);
    bucket.raise();
    EXPECT_TRUE(bucket.is_raised());
    const auto taken = runtime_->block_on(bucket.wait_for_update());
    EXPECT_EQ(taken.glitch_binning_factor, 5u);
    // The one permit is used up: the next wait completes only on the next edit.
    EXPECT_FALSE(bucket.is_raised());
    std::atomic<bool> woke{false};
    std::set<tavrin::SignalInstanceId> recreated;
    auto waiter = runtime::spawn(ex(), wait_once(&bucket, &recreated, &woke));
    runtime_->block_on(quarrow::testing::sleep_for(std::chrono::milliseconds(20)));
    EXPECT_FALSE(woke.load());
    bucket.recreate_signal(9);
    for (int i = 0; i < 400 && !woke; ++i)
        runtime_->block_on(quarrow::testing::sleep_for(std::chrono::milliseconds(5)));
    ASSERT_TRUE(woke.load());
    EXPECT_EQ(recreated, (std::set<tavrin::SignalInstanceId>{9}));
}

TEST_F(UpdateBucketTest, AbortedWaitKeepsTheNextRaise) {
    TileUpdateBucket bucket;
    std::atomic<bool> woke{false};
    std::set<tavrin::SignalInstanceId> recreated;
    auto waiter = runtime::spawn(ex(), wait_once(&bucket, &recreated, &woke));
    runtime_->block_on(quarrow::testing::sleep_for(std::chrono::milliseconds(10)));
    testing::abort_and_wait(*runtime_, waiter);
    ASSERT_TRUE(waiter.finished());
    EXPECT_FALSE(woke.load()) << "an aborted wait must not complete";
    // The raise that follows is stored for the next waiter, not lost to the aborted one.
    bucket.set_simulation_time({1, 0});
    EXPECT_TRUE(bucket.is_raised());
    const auto taken = runtime_->block_on(bucket.wait_for_update());
    EXPECT_EQ(taken.simulation_time, (tavrin::LogicalTime{1, 0}));
}

}  // namespace
}  // namespace quarrow::waveform
