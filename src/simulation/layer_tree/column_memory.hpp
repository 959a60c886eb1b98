// The memory of decoded event columns: large lists come from blocks that the
// store maps itself and keeps for the next decodes, so that what views decode
// and drop again never stays behind in the allocator's arenas.
//
// Decoded shards are lists of megabytes that live from one read to the next
// trimming pass. From the allocator, each thread's decodes would take room in
// that thread's arena, where the compressed frames and bins that live on fill
// the holes the dropped lists leave: the process would keep, arena by arena,
// the most that each ever held decoded. Here a dropped list's block is kept
// for the next list of its size while the blocks in use and those kept stay
// within the budget of decoded events (DecodeBudget's capacity); beyond that
// blocks are unmapped, and when the store falls idle the kept blocks' pages
// go back to the system (release_cached_columns).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace quarrow::simulation::layer_tree {

// Lists from this size up are made of mapped blocks.
inline constexpr std::size_t kColumnBlockBytes = std::size_t{256} << 10;
// Blocks come in sizes of whole steps, so that lists of nearly the same
// length (shards of one capacity) share blocks.
inline constexpr std::size_t kColumnBlockStep = std::size_t{64} << 10;

// The bytes that a list of `bytes` takes: a block's size, or what the
// allocator gives for a smaller list.
constexpr std::size_t column_list_bytes(std::size_t bytes) noexcept {
    if (bytes < kColumnBlockBytes) return bytes;
    return (bytes + kColumnBlockStep - 1) / kColumnBlockStep * kColumnBlockStep;
}

namespace detail {
// A block of at least `bytes` (from kColumnBlockBytes up); std::bad_alloc when
// none can be mapped.
void* take_column_block(std::size_t bytes);
// Gives back a block that take_column_block gave for `bytes`.
void give_column_block(void* block, std::size_t bytes) noexcept;
}  // namespace detail

// Gives the pages of the blocks kept for reuse back to the system; the blocks
// stay kept, to be faulted in again by the next lists.
void release_cached_columns() noexcept;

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
        if (bytes < kColumnBlockBytes) return std::allocator<X>().allocate(n);
        return static_cast<X*>(detail::take_column_block(bytes));
    }
    void deallocate(X* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(X);
        if (bytes < kColumnBlockBytes) {
            std::allocator<X>().deallocate(p, n);
            return;
        }
        detail::give_column_block(p, bytes);
    }

    friend bool operator==(const ColumnAllocator&, const ColumnAllocator&) noexcept { return true; }
};

// A list of a decoded column.
template <class X>
using ColumnList = std::vector<X, ColumnAllocator<X>>;

}  // namespace quarrow::simulation::layer_tree
