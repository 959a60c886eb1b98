// The budget of decoded events that tile passes keep: what fits, what it
// drops to make room, and how kept shards leave it.
#include "simulation/layer_tree/decode_budget.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "simulation/layer_tree/shard.hpp"
#include "tavrin/src/from_simulator.hpp"

namespace quarrow::simulation::layer_tree {
namespace {

using signal_values::Bit;
using RawEvent = tavrin::from_simulator::Event;

constexpr std::uint64_t kEvents = 64;
constexpr std::size_t kBytes = DecodeBudget::bytes_of(kEvents, sizeof(Bit));

// A closed, offloaded shard of kEvents events.
std::unique_ptr<Shard<Bit>> closed_shard() {
    std::vector<RawEvent> events;
    for (std::uint64_t t = 0; t <= kEvents; ++t) events.push_back({tavrin::LogicalTime{t, 0}, t % 2});
    std::span<const RawEvent> batch(events);
    auto shard = Shard<Bit>::create(batch, kEvents);
    EXPECT_FALSE(shard->is_open());
    EXPECT_FALSE(shard->is_decoded());
    return shard;
}

// Decodes a shard's frame and keeps it in the budget, as a tile pass does
// once its reservation was granted.
void decode_and_keep(DecodeBudget& budget, const Shard<Bit>& shard, std::uint64_t stamp) {
    ASSERT_TRUE(shard.adopt_decoded(Shard<Bit>::decode(shard.compressed(), shard.count()), shard.count()));
    budget.keep(shard, kBytes, stamp);
}

struct BudgetTest : ::testing::Test {
    DecodeBudget budget{3 * kBytes};
    std::vector<std::unique_ptr<Shard<Bit>>> shards;

    BudgetTest() {
        for (int i = 0; i < 4; ++i) shards.push_back(closed_shard());
    }
    // Reserves room for one shard for the pass of `stamp` and keeps shard i there.
    bool reserve_and_keep(std::size_t i, std::uint64_t stamp) {
        DeferredRelease dropped;
        const std::size_t size = kBytes;
        if (budget.reserve(std::span<const std::size_t>(&size, 1), stamp, dropped) != 1) return false;
        decode_and_keep(budget, *shards[i], stamp);
        return true;
    }
    std::vector<bool> decoded() const {
        std::vector<bool> out;
        for (const auto& s : shards) out.push_back(s->is_decoded());
        return out;
    }
};

TEST_F(BudgetTest, ReservesThePrefixThatFitsAndCountsWhatIsKept) {
    DeferredRelease dropped;
    const std::vector<std::size_t> sizes{kBytes, kBytes, kBytes, kBytes};
    EXPECT_EQ(budget.reserve(sizes, 1, dropped), 3u);
    EXPECT_EQ(budget.used(), 3 * kBytes);
    for (std::size_t i = 0; i < 2; ++i) decode_and_keep(budget, *shards[i], 1);
    budget.cancel(kBytes);  // the third was not taken
    EXPECT_EQ(budget.used(), 2 * kBytes);
    EXPECT_EQ(budget.kept_shards(), 2u);
    EXPECT_TRUE(shards[0]->in_budget());

    // A request larger than the whole budget gets nothing and drops nothing.
    const std::vector<std::size_t> huge{4 * kBytes};
    EXPECT_EQ(budget.reserve(huge, 2, dropped), 0u);
    EXPECT_EQ(decoded(), (std::vector<bool>{true, true, false, false}));
    EXPECT_TRUE(dropped.empty());
}

// Room is made from the shards that no pass of the asking stamp or a later one
// has read, least recently read first; a pass never drops what it read itself.
TEST_F(BudgetTest, DropsTheLeastRecentlyReadShardsOfEarlierPassesOnly) {
    ASSERT_TRUE(reserve_and_keep(0, 1));
    ASSERT_TRUE(reserve_and_keep(1, 2));
    ASSERT_TRUE(reserve_and_keep(2, 3));
    shards[0]->touch(4);  // read again by the pass of 4: now 1 is the least recent

    // The pass of 4 may drop 1 and 2, but not 0, which it read.
    ASSERT_TRUE(reserve_and_keep(3, 4));
    EXPECT_EQ(decoded(), (std::vector<bool>{true, false, true, true}));
    EXPECT_EQ(budget.used(), 3 * kBytes);

    // Another shard for the pass of 4: only 2 is left to drop.
    shards[1] = closed_shard();
    ASSERT_TRUE(reserve_and_keep(1, 4));
    EXPECT_EQ(decoded(), (std::vector<bool>{true, true, false, true}));

    // Everything kept was read by the pass of 4: a further shard of that pass
    // does not fit, and nothing is dropped for it.
    DeferredRelease dropped;
    const std::size_t size = kBytes;
    EXPECT_EQ(budget.reserve(std::span<const std::size_t>(&size, 1), 4, dropped), 0u);
    EXPECT_EQ(decoded(), (std::vector<bool>{true, true, false, true}));
    EXPECT_EQ(budget.used(), 3 * kBytes);
    // A later pass may drop them all.
    EXPECT_EQ(budget.reserve(std::span<const std::size_t>(&size, 1), 5, dropped), 1u);
    EXPECT_FALSE(dropped.empty());
}

// Kept events leave the budget with the shard's offload and with the shard.
TEST_F(BudgetTest, OffloadAndDestructionTakeTheShardOut) {
    ASSERT_TRUE(reserve_and_keep(0, 1));
    ASSERT_TRUE(reserve_and_keep(1, 1));
    shards[0]->try_offload();
    EXPECT_FALSE(shards[0]->in_budget());
    EXPECT_EQ(budget.used(), kBytes);
    shards[1].reset();
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_EQ(budget.kept_shards(), 0u);

    // A dropped shard decodes again on its next read, and its answer is the same.
    ASSERT_TRUE(reserve_and_keep(2, 2));
    const auto before = shards[2]->value_at(tavrin::LogicalTime{5, 0});
    DeferredRelease dropped;
    const std::vector<std::size_t> sizes{kBytes, kBytes, kBytes};
    EXPECT_EQ(budget.reserve(sizes, 3, dropped), 3u);
    EXPECT_FALSE(shards[2]->is_decoded());
    EXPECT_EQ(shards[2]->value_at(tavrin::LogicalTime{5, 0}), before);
    EXPECT_TRUE(shards[2]->is_decoded());
    EXPECT_FALSE(shards[2]->in_budget());  // a read of another kind keeps it by its own rule
}

// While a shard lends its reads, they see its events decoded without it
// keeping them; noting reads see none and name the shard.
TEST(OffloadedReads, LendingReadsKeepNothingAndNotingReadsNoteTheShard) {
    auto shard = closed_shard();
    OffloadedReads<Bit> reads(7);
    shard->read_offloaded_through(&reads);
    EXPECT_EQ(shard->value_at(tavrin::LogicalTime{5, 0}), std::nullopt);
    EXPECT_EQ(reads.take(), std::vector<const Shard<Bit>*>{shard.get()});

    reads.set_lending(true);
    EXPECT_EQ(shard->value_at(tavrin::LogicalTime{5, 0}), std::optional<Bit>(Bit{1}));
    EXPECT_EQ(shard->index_range(tavrin::LogicalTime{2, 0}, tavrin::LogicalTime{9, 0}),
              (std::pair<std::uint64_t, std::uint64_t>{2, 9}));
    EXPECT_FALSE(shard->is_decoded());
    EXPECT_TRUE(reads.take().empty());

    // A decoded shard is read as it is, and marked read by the pass.
    shard->read_offloaded_through(nullptr);
    ASSERT_TRUE(shard->value_at(tavrin::LogicalTime{5, 0}));
    ASSERT_TRUE(shard->is_decoded());
    shard->read_offloaded_through(&reads);
    EXPECT_EQ(shard->value_at(tavrin::LogicalTime{4, 0}), std::optional<Bit>(Bit{0}));
    EXPECT_EQ(shard->read_stamp(), 7u);
    shard->read_offloaded_through(nullptr);
}

}  // namespace
}  // namespace quarrow::simulation::layer_tree
