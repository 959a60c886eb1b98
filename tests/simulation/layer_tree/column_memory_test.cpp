// The blocks of large decoded column lists: reused for lists of their size,
// never kept beyond the budget of decoded events, their pages given back when
// released.
#include "simulation/layer_tree/column_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "simulation/layer_tree/decode_budget.hpp"

namespace quarrow::simulation::layer_tree {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
// A block size that no list had before, so that none is kept already
// (also when the test runs again in the same process).
std::size_t fresh_block_size() {
    static std::size_t steps = 20;
    steps += 2;
    return steps * kColumnBlockStep;
}

// A list made as a closed shard's decode makes it.
ColumnList<std::uint64_t> list_of(std::size_t bytes) {
    const DecodeIntoColumnBlocks blocks;
    ColumnList<std::uint64_t> list;
    list.reserve(bytes / sizeof(std::uint64_t));
    list.resize(bytes / sizeof(std::uint64_t), 7);  // every page touched, as a decode touches them
    return list;
}

// Resident pages of a block (mincore reads the page tables, not the memory).
std::size_t resident_pages(const void* block, std::size_t bytes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGE_SIZE));
    std::vector<unsigned char> in((bytes + page - 1) / page);
    if (::mincore(const_cast<void*>(block), bytes, in.data()) != 0) return in.size();
    return static_cast<std::size_t>(
        std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
}

TEST(ColumnMemory, ABlockIsReusedForTheNextListOfItsSizeAndKeptOnlyWithinTheBudget) {
    const std::size_t size = fresh_block_size();
    const ColumnMemoryUse start = column_memory_use();  // what other tests left
    const std::size_t limit = start.in_use + start.cached + 3 * size;
    const ScopedBudgetCapacity budget(DecodeBudget::global(), limit);

    const std::uint64_t* first = nullptr;
    {
        auto list = list_of(size);
        first = list.data();
        const ColumnMemoryUse use = column_memory_use();
        EXPECT_EQ(use.in_use, start.in_use + size);
        // The blocks for the next lists of its size came with it, within the limit.
        EXPECT_EQ(use.in_use + use.cached, limit);
    }
    EXPECT_EQ(column_memory_use().cached, start.cached + 3 * size);
    {
        // A list a little shorter has a block of the same size: the one just kept.
        auto list = list_of(size - 1000);
        EXPECT_EQ(list.data(), first);
        EXPECT_EQ(column_memory_use().cached, start.cached + 2 * size);
    }

    // Lists beyond the budget are mapped all the same; dropped, only what
    // fits beside what is still in use is kept.
    {
        std::vector<ColumnList<std::uint64_t>> lists;
        for (int i = 0; i < 4; ++i) lists.push_back(list_of(size));
        lists.clear();
        const ColumnMemoryUse use = column_memory_use();
        EXPECT_LE(use.in_use + use.cached, limit);
    }
    // A block of another size sheds kept ones to stay within the budget.
    {
        auto other = list_of(2 * size + 4096);
        const ColumnMemoryUse use = column_memory_use();
        EXPECT_LE(use.in_use + use.cached,
                  std::max(limit, start.in_use + start.cached + column_block_size(2 * size + 4096)));
    }
}

TEST(ColumnMemory, ReleasedBlocksStayKeptWithoutTheirPages) {
    const ColumnMemoryUse start = column_memory_use();
    const ScopedBudgetCapacity budget(DecodeBudget::global(), start.in_use + start.cached + 8 * kMiB);
    const void* block = nullptr;
    {
        auto list = list_of(kMiB);
        block = list.data();
        EXPECT_EQ(resident_pages(block, kMiB) * static_cast<std::size_t>(::sysconf(_SC_PAGE_SIZE)), kMiB);
    }
    release_cached_columns();
    EXPECT_EQ(resident_pages(block, kMiB), 0u);
    EXPECT_EQ(column_memory_use().in_use, start.in_use);
    // The next list of its size takes the block again, its pages as new.
    auto list = list_of(kMiB);
    EXPECT_EQ(list.data(), block);
    EXPECT_EQ(list.front(), 7u);
}

// Only decodes of closed shards take blocks, and only for large lists: the
// others come from the allocator, and each reports what it takes.
TEST(ColumnMemory, OtherListsComeFromTheAllocator) {
    const ColumnMemoryUse start = column_memory_use();
    auto small = list_of(kColumnBlockBytes - 64);
    EXPECT_EQ(column_memory_use().in_use, start.in_use);
    EXPECT_EQ(column_list_bytes(small.data(), small.capacity() * 8), kColumnBlockBytes - 64);

    ColumnList<std::uint64_t> grown(kMiB / 8 + 1, 1);  // outside a decode
    EXPECT_EQ(column_memory_use().in_use, start.in_use);
    EXPECT_EQ(column_list_bytes(grown.data(), grown.capacity() * 8), kMiB + 8);

    auto decoded = list_of(kMiB + 8);
    EXPECT_EQ(column_memory_use().in_use, start.in_use + kMiB + kColumnBlockStep);
    EXPECT_EQ(column_list_bytes(decoded.data(), decoded.capacity() * 8), kMiB + kColumnBlockStep);
    // Moved out of the decode, a block stays a block until the list goes.
    grown = std::move(decoded);
    EXPECT_EQ(column_memory_use().in_use, start.in_use + kMiB + kColumnBlockStep);
    ColumnList<std::uint64_t>().swap(grown);
    EXPECT_EQ(column_memory_use().in_use, start.in_use);
}

}  // namespace
}  // namespace quarrow::simulation::layer_tree
