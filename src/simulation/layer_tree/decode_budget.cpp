// The process's budget of decoded events that tile passes keep.
#include "simulation/layer_tree/decode_budget.hpp"

#include <unistd.h>

#include <algorithm>

namespace quarrow::simulation::layer_tree {

namespace {

// Page count times page size; for example, 2^21 pages of 4 KiB give 8 GiB, and global() then
// budgets 1 GiB.
std::size_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return std::size_t{8} << 30;  // unknown: as a machine of 8 GiB
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
}

// Starts at zero, so the first stamp is 1, above the zero read stamp that a never-touched shard
// keeps.
std::atomic<std::uint64_t> stamps{0};

}  // namespace

void BudgetedShard::left_budget() const {
    // The acquire load pairs with the release store in keep; forget checks the pointer again under
    // the budget's lock.
    if (DecodeBudget* budget = budget_.load(std::memory_order_acquire)) budget->forget(*this);
}

DecodeBudget& DecodeBudget::global() {
    static DecodeBudget* const budget = new DecodeBudget(physical_memory_bytes() / 8);
    return *budget;
}

std::uint64_t DecodeBudget::next_stamp() noexcept {
    return stamps.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::size_t DecodeBudget::used() const {
    std::lock_guard lock(mutex_);
    return used_;
}

std::size_t DecodeBudget::kept_shards() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t DecodeBudget::reserve(std::span<const std::size_t> sizes, std::uint64_t stamp,
                                  DeferredRelease& released) {
    std::lock_guard lock(mutex_);
    const std::size_t capacity = capacity_.load(std::memory_order_relaxed);
    // Clamped to zero when used_ exceeds capacity, as it can after set_capacity lowers it.
    const std::size_t free = capacity > used_ ? capacity - used_ : 0;

    // What dropping could give: the shards that no pass of this stamp or a
    // later one has read, least recently read first.
    std::vector<const BudgetedShard*> droppable;
    std::size_t droppable_bytes = 0;
    // A shard read by this pass or a later one is spared, so no pass drops what a newer pass has
    // read.
    for (const BudgetedShard* shard : entries_) {
        if (shard->read_stamp() < stamp) {
            droppable.push_back(shard);
            droppable_bytes += shard->bytes_;
        }
    }
    std::size_t n = 0;
    std::size_t wanted = 0;
    while (n < sizes.size() && wanted + sizes[n] <= free + droppable_bytes) wanted += sizes[n++];
    // Oldest reads go first, and dropping stops once room covers wanted: free 4, wanted 8 drops a
    // 3-byte shard (room 7), then the next.
    if (wanted > free) {
        std::sort(droppable.begin(), droppable.end(), [](const BudgetedShard* a, const BudgetedShard* b) {
            return a->read_stamp() < b->read_stamp();
        });
        std::size_t room = free;
        for (const BudgetedShard* shard : droppable) {
            if (room >= wanted) break;
            room += shard->bytes_;
            shard->drop_for_budget(released);
            remove_locked(*shard);
        }
    }
    // The reservation counts from now on; a later keep or cancel must settle it.
    used_ += wanted;
    return n;
}

void DecodeBudget::cancel(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    used_ -= std::min(bytes, used_);
}

void DecodeBudget::keep(const BudgetedShard& shard, std::size_t bytes, std::uint64_t stamp) {
    std::lock_guard lock(mutex_);
    // Another pass already counted this shard, so this reservation's bytes are given back.
    if (shard.budget_.load(std::memory_order_relaxed) != nullptr) {
        // Counted already: the reservation is not needed.
        used_ -= std::min(bytes, used_);
        return;
    }
    shard.touch(stamp);
    // The slot lets remove_locked find the entry without a search.
    shard.slot_ = entries_.size();
    shard.bytes_ = bytes;
    entries_.push_back(&shard);
    shard.budget_.store(this, std::memory_order_release);
}

void DecodeBudget::forget(const BudgetedShard& shard) {
    std::lock_guard lock(mutex_);
    if (shard.budget_.load(std::memory_order_relaxed) == this) remove_locked(shard);
}

void DecodeBudget::remove_locked(const BudgetedShard& shard) {
    const std::size_t slot = shard.slot_;
    // Moves the last entry into the freed slot, so entries_ stays unordered; that is why reserve
    // sorts.
    entries_[slot] = entries_.back();
    entries_[slot]->slot_ = slot;
    entries_.pop_back();
    used_ -= std::min(shard.bytes_, used_);
    shard.bytes_ = 0;
    shard.budget_.store(nullptr, std::memory_order_release);
}

}  // namespace quarrow::simulation::layer_tree
