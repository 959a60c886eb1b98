// Mapped blocks for closed shards' decoded column lists, kept for reuse within
// the budget of decoded events. The blocks' lock is a leaf: lists are made
// and dropped under other locks, shards' ones included, and it takes none.
#include "simulation/layer_tree/column_memory.hpp"

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A kept block is out of bounds until it is taken again: a list used after
// its release is reported as it would be with the allocator's memory.
#define QUARROW_POISON(block, size) ASAN_POISON_MEMORY_REGION(block, size)
#define QUARROW_UNPOISON(block, size) ASAN_UNPOISON_MEMORY_REGION(block, size)
#else
#define QUARROW_POISON(block, size) ((void)(block), (void)(size))
#define QUARROW_UNPOISON(block, size) ((void)(block), (void)(size))
#endif

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "simulation/layer_tree/decode_budget.hpp"

namespace quarrow::simulation::layer_tree {

namespace {

// Blocks mapped at once when a decode finds none of its size kept.
constexpr std::size_t kBatch = 16;

thread_local int decode_scopes = 0;

class Blocks {
public:
    void* take(std::size_t bytes) {
        const std::size_t size = column_block_size(bytes);
        const std::size_t cap = limit();
        std::vector<std::pair<void*, std::size_t>> unmap;
        void* block = nullptr;
        std::size_t batch = 1;
        {
            std::lock_guard lock(mutex_);
            if (auto it = cached_.find(size); it != cached_.end() && !it->second.empty()) {
                block = it->second.back();
                it->second.pop_back();
                cached_bytes_ -= size;
            } else if (in_use_ + cached_bytes_ + size > cap) {
                // Blocks of other sizes make room for this one.
                shed_locked(in_use_ + cached_bytes_ + size - cap, unmap);
            } else {
                // A view decodes hundreds of shards at once: the blocks for
                // the next ones are mapped with this one, as far as the limit
                // has room, so that mapping (which waits for every thread
                // faulting pages in) is rarely done.
                batch = std::min(kBatch, (cap - in_use_ - cached_bytes_) / size);
            }
            if (block != nullptr) {
                in_use_ += size;
                in_use_blocks_.emplace(block, size);
            }
        }
        unmap_all(unmap);
        if (block != nullptr) {
            QUARROW_UNPOISON(block, size);
            return block;
        }
        block = ::mmap(nullptr, batch * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED && batch > 1) {
            batch = 1;
            block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        }
        if (block == MAP_FAILED) throw std::bad_alloc();
        std::lock_guard lock(mutex_);
        try {
            in_use_blocks_.emplace(block, size);
        } catch (const std::bad_alloc&) {
            ::munmap(block, batch * size);
            throw;
        }
        in_use_ += size;
        // Untouched, the extra blocks take no memory until a decode uses them.
        auto* first = static_cast<std::uint8_t*>(block);
        for (std::size_t i = 1; i < batch; ++i) {
            void* extra = first + i * size;
            try {
                cached_[size].push_back(extra);
                cached_bytes_ += size;
                QUARROW_POISON(extra, size);
            } catch (const std::bad_alloc&) {
                ::munmap(extra, size);
            }
        }
        return block;
    }

    bool give(void* block) noexcept {
        const std::size_t cap = limit();
        std::size_t size = 0;
        {
            std::lock_guard lock(mutex_);
            const auto it = in_use_blocks_.find(block);
            if (it == in_use_blocks_.end()) return false;
            size = it->second;
            in_use_blocks_.erase(it);
            in_use_ -= size;
            if (in_use_ + cached_bytes_ + size <= cap) {
                try {
                    cached_[size].push_back(block);
                    cached_bytes_ += size;
                    QUARROW_POISON(block, size);
                    return true;
                } catch (const std::bad_alloc&) {
                    // No room to note it: unmapped below.
                }
            }
        }
        ::munmap(block, size);
        return true;
    }

    std::size_t size_of(const void* block) noexcept {
        std::lock_guard lock(mutex_);
        const auto it = in_use_blocks_.find(const_cast<void*>(block));
        return it == in_use_blocks_.end() ? 0 : it->second;
    }

    // The kept blocks' pages go back to the system; the blocks stay mapped
    // and kept, so that the next decodes only fault pages in again instead of
    // mapping blocks. They stay counted: the limit is what may be resident.
    void release() noexcept {
        std::unordered_map<std::size_t, std::vector<void*>> kept;
        {
            std::lock_guard lock(mutex_);
            kept.swap(cached_);
        }
        for (auto& [size, list] : kept) {
            for (void* block : list) {
                QUARROW_UNPOISON(block, size);
                ::madvise(block, size, MADV_DONTNEED);
                QUARROW_POISON(block, size);
            }
        }
        std::lock_guard lock(mutex_);
        for (auto& [size, list] : kept) {
            auto& into = cached_[size];
            into.insert(into.end(), list.begin(), list.end());
        }
    }

    ColumnMemoryUse use() noexcept {
        std::lock_guard lock(mutex_);
        return ColumnMemoryUse{in_use_, cached_bytes_};
    }

private:
    // What may be mapped at once, in use and kept: the budget of decoded events.
    // Read without any lock: lists are made and dropped under shards' locks.
    static std::size_t limit() noexcept { return DecodeBudget::global().capacity(); }

    void shed_locked(std::size_t bytes, std::vector<std::pair<void*, std::size_t>>& unmap) {
        std::size_t shed = 0;
        for (auto& [size, blocks] : cached_) {
            while (shed < bytes && !blocks.empty()) {
                unmap.emplace_back(blocks.back(), size);
                blocks.pop_back();
                cached_bytes_ -= size;
                shed += size;
            }
        }
    }
    static void unmap_all(const std::vector<std::pair<void*, std::size_t>>& blocks) noexcept {
        for (const auto& [block, size] : blocks) {
            QUARROW_UNPOISON(block, size);
            ::munmap(block, size);
        }
    }

    std::mutex mutex_;
    std::unordered_map<std::size_t, std::vector<void*>> cached_;  // by size
    std::unordered_map<void*, std::size_t> in_use_blocks_;        // their sizes
    std::size_t cached_bytes_ = 0;
    std::size_t in_use_ = 0;
};

// Never destroyed: lists may outlive every other static.
Blocks& blocks() {
    static Blocks* const instance = new Blocks();
    return *instance;
}

}  // namespace

DecodeIntoColumnBlocks::DecodeIntoColumnBlocks(bool wanted) noexcept : wanted_(wanted) {
    if (wanted_) ++decode_scopes;
}
DecodeIntoColumnBlocks::~DecodeIntoColumnBlocks() {
    if (wanted_) --decode_scopes;
}

namespace detail {

bool column_blocks_wanted() noexcept { return decode_scopes > 0; }

void* take_column_block(std::size_t bytes) { return blocks().take(bytes); }

bool give_column_block(void* list) noexcept { return blocks().give(list); }

}  // namespace detail

void release_cached_columns() noexcept { blocks().release(); }

std::size_t column_list_bytes(const void* list, std::size_t capacity_bytes) noexcept {
    if (capacity_bytes < kColumnBlockBytes) return capacity_bytes;
    const std::size_t block = blocks().size_of(list);
    return block != 0 ? block : capacity_bytes;
}

ColumnMemoryUse column_memory_use() noexcept { return blocks().use(); }

}  // namespace quarrow::simulation::layer_tree
