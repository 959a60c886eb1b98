// Giving memory back to the system after a peak. glibc's allocator keeps
// freed memory in its arenas, and by default raises its mmap threshold after
// every large free, so that a burst of large buffers (a huge request, the
// backlog of a client that does not read) leaves the process hundreds of MB
// above its baseline without any leak.
#pragma once

#include <cstddef>

namespace quarrow::memory {

// Buffers from this size up count as large: freeing one is followed by a
// trim.
inline constexpr std::size_t kLargeBufferBytes = std::size_t{1} << 20;

// Blocks from this size up are mapped on their own and unmapped when freed.
// It lies above a store's decoded columns (a few MB per shard): a view over
// many offloaded shards decodes hundreds of them at once, and mapping each
// afresh serialises the threads on the kernel's address-space lock. Freed
// columns stay in the arenas for the next decode until a trim gives them back.
inline constexpr std::size_t kMappedBlockBytes = std::size_t{32} << 20;

// Fixes the allocator's mmap threshold at kMappedBlockBytes for the life of
// the process (which also stops its dynamic raising). Once, at start-up.
void fix_allocation_thresholds();

// Gives the free memory of every arena back to the system.
void release_free_memory();

// For a caller that has just freed `bytes` in one go: releases free memory
// when that was a large amount.
inline void after_free(std::size_t bytes) {
    if (bytes >= kLargeBufferBytes) release_free_memory();
}

}  // namespace quarrow::memory
