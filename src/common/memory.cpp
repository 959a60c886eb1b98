// Allocator settings and trimming through glibc's malloc interface.
#include "common/memory.hpp"

#include <malloc.h>

namespace quarrow::memory {

void fix_allocation_thresholds() { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes)); }

void release_free_memory() { ::malloc_trim(0); }

}  // namespace quarrow::memory
