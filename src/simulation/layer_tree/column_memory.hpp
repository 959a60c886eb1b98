// The memory of closed shards' decoded events: the lists that a decode of a
// closed shard makes come from blocks that the store maps itself and keeps
// for the next decodes, so that what views decode and drop again never stays
// behind in the allocator's arenas.
//
// A decoded shard is a pair of lists of megabytes that lives from one read to
// the next trimming pass. From the allocator, each thread's decodes would
// take room in that thread's arena, where the compressed frames and bins
// that live on fill the holes the dropped lists leave: the process would
// keep, arena by arena, the most that each ever held decoded. Here a dropped
// list's block is kept for the next decode while the blocks in use and those
// kept stay within the budget of decoded events (DecodeBudget's capacity);
// beyond that blocks are unmapped, and when the store falls idle the kept
// blocks' pages go back to the system (release_cached_columns). Closed
// shards all hold about as many events, so their lists share a few block
// sizes; other lists (an open shard's, a query's) come from the allocator.
//
//   { DecodeIntoColumnBlocks blocks; Shard<T>::decode_into(frame, count, columns); }
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace quarrow::simulation::layer_tree {

// Lists from this size up can be made of mapped blocks.
inline constexpr std::size_t kColumnBlockBytes = std::size_t{256} << 10;
// Blocks come in sizes of whole steps, so that lists of nearly the same
// length (shards of one capacity) share blocks.
inline constexpr std::size_t kColumnBlockStep = std::size_t{64} << 10;

// The size of the block for a list of `bytes` (from kColumnBlockBytes up).
constexpr std::size_t column_block_size(std::size_t bytes) noexcept {
    return (bytes + kColumnBlockStep - 1) / kColumnBlockStep * kColumnBlockStep;
}

// While one lives on this thread (made with `wanted`), large lists made on it
// take mapped blocks: for decodes of closed shards.
class DecodeIntoColumnBlocks {
public:
    explicit DecodeIntoColumnBlocks(bool wanted = true) noexcept;
    ~DecodeIntoColumnBlocks();
    DecodeIntoColumnBlocks(const DecodeIntoColumnBlocks&) = delete;
    DecodeIntoColumnBlocks& operator=(const DecodeIntoColumnBlocks&) = delete;

private:
    bool wanted_;
};

namespace detail {
// Whether large lists made now on this thread take blocks.
bool column_blocks_wanted() noexcept;
// A block of at least `bytes` (from kColumnBlockBytes up); std::bad_alloc when
// none can be mapped.
void* take_column_block(std::size_t bytes);
// Gives back `list` when it is a block; false when it came from the allocator.
bool give_column_block(void* list) noexcept;
}  // namespace detail

// Gives the pages of the blocks kept for reuse back to the system; the blocks
// stay kept, to be faulted in again by the next decodes.
void release_cached_columns() noexcept;

// The bytes that a list of `capacity_bytes` at `list` takes: its block's
// size, or what it asked of the allocator.
std::size_t column_list_bytes(const void* list, std::size_t capacity_bytes) noexcept;

// Blocks in lists now and kept for reuse, in bytes (for tests and diagnostics).
struct ColumnMemoryUse {
    std::size_t in_use = 0;
    std::size_t cached = 0;
};
ColumnMemoryUse column_memory_use() noexcept;

template <class X>
struct ColumnAllocator {
    using value_type = X;

    ColumnAllocator() noexcept = default;
    template <class Y>
    ColumnAllocator(const ColumnAllocator<Y>&) noexcept {}

    X* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(X)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(X);
        if (bytes >= kColumnBlockBytes && detail::column_blocks_wanted())
            return static_cast<X*>(detail::take_column_block(bytes));
        return std::allocator<X>().allocate(n);
    }
    void deallocate(X* p, std::size_t n) noexcept {
        if (n * sizeof(X) >= kColumnBlockBytes && detail::give_column_block(p)) return;
        std::allocator<X>().deallocate(p, n);
    }

    friend bool operator==(const ColumnAllocator&, const ColumnAllocator&) noexcept { return true; }
};

// A list of a decoded column.
template <class X>
using ColumnList = std::vector<X, ColumnAllocator<X>>;

}  // namespace quarrow::simulation::layer_tree
