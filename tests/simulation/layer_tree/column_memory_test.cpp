// The blocks of large decoded column lists: reused for lists of their size,
// never kept beyond the budget of decoded events, given back when released.
#include "simulation/layer_tree/column_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "simulation/layer_tree/decode_budget.hpp"

namespace quarrow::simulation::layer_tree {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

ColumnList<std::uint64_t> list_of(std::size_t bytes) {
    ColumnList<std::uint64_t> list;
    list.reserve(bytes / sizeof(std::uint64_t));
    list.push_back(1);  // touched, as a decode touches it
    return list;
}

TEST(ColumnMemory, ABlockIsReusedForTheNextListOfItsSizeAndKeptOnlyWithinTheBudget) {
    release_cached_columns();
    const ColumnMemoryUse start = column_memory_use();  // lists that other tests left in use
    const ScopedBudgetCapacity budget(DecodeBudget::global(), start.in_use + 3 * kMiB);

    const std::uint64_t* first = nullptr;
    {
        auto list = list_of(kMiB);
        first = list.data();
        EXPECT_EQ(column_memory_use().in_use, start.in_use + kMiB);
    }
    EXPECT_EQ(column_memory_use().cached, kMiB);
    {
        // A list a little shorter has a block of the same size: the kept one.
        auto list = list_of(kMiB - 1000);
        EXPECT_EQ(list.data(), first);
        EXPECT_EQ(column_memory_use().cached, 0u);
    }

    // Three lists in use fill the budget: dropping them keeps what fits
    // beside what is still in use, and unmaps the rest.
    {
        std::vector<ColumnList<std::uint64_t>> lists;
        for (int i = 0; i < 3; ++i) lists.push_back(list_of(kMiB));
        auto outside = list_of(kMiB);  // beyond the budget: mapped all the same
        lists.clear();
        EXPECT_LE(column_memory_use().in_use + column_memory_use().cached, start.in_use + 3 * kMiB);
    }
    EXPECT_LE(column_memory_use().cached, 3 * kMiB);

    // A block of another size sheds kept ones to stay within the budget.
    {
        auto other = list_of(2 * kMiB + 4096);
        EXPECT_LE(column_memory_use().in_use + column_memory_use().cached,
                  start.in_use + std::max(3 * kMiB, column_list_bytes(2 * kMiB + 4096)));
    }

    release_cached_columns();
    EXPECT_EQ(column_memory_use().cached, 0u);
    EXPECT_EQ(column_memory_use().in_use, start.in_use);
}

TEST(ColumnMemory, SmallListsComeFromTheAllocator) {
    const ColumnMemoryUse start = column_memory_use();
    auto list = list_of(kColumnBlockBytes - 64);
    EXPECT_EQ(column_memory_use().in_use, start.in_use);
    EXPECT_EQ(column_list_bytes(kColumnBlockBytes - 64), kColumnBlockBytes - 64);
    EXPECT_EQ(column_list_bytes(kColumnBlockBytes + 1), kColumnBlockBytes + kColumnBlockStep);
}

}  // namespace
}  // namespace quarrow::simulation::layer_tree
