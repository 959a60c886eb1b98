// The decoded events that views keep: one budget, for the whole process, for
// the offloaded shards that tile passes decode and keep until the next
// trimming pass.
//
// A view over a long history decodes every shard whose events it folds. Kept
// until the next trimming pass, as other reads keep theirs, a few whole-run
// views of a growing run would hold its whole history decoded. So a tile pass
// keeps what it decodes only while the kept shards fit the budget (an eighth
// of physical memory): to make room it first drops the shards read least
// recently by earlier passes, and past that it decodes into buffers it reuses
// and keeps nothing (OffloadedReads lends those).
//
//   auto stamp = DecodeBudget::next_stamp();             // one per tile pass
//   n = budget.reserve(sizes, stamp, released);          // room for the first n
//   ... decode those n without any lock ...
//   { buffer lock; shard.adopt_decoded(...) ? budget.keep(shard, bytes, stamp) : budget.cancel(bytes); }
//
// Lock order: a buffer's lock (or none), then the budget's, then a shard's
// own: the budget drops a shard's columns under that shard's lock while it
// holds its own, and nothing takes the budget's lock under a shard's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "simulation/layer_tree/trim_pass.hpp"

namespace quarrow::simulation::layer_tree {

class DecodeBudget;

// What the budget knows of a closed shard whose decoded events it counts.
// Those events leave the budget when the budget drops them, when the shard
// offloads them (it calls left_budget) and when the shard goes.
class BudgetedShard {
public:
    BudgetedShard(const BudgetedShard&) = delete;
    BudgetedShard& operator=(const BudgetedShard&) = delete;

    // A read of this shard by the pass of `stamp` (later stamps are later passes).
    void touch(std::uint64_t stamp) const noexcept {
        if (read_stamp_.load(std::memory_order_relaxed) < stamp)
            read_stamp_.store(stamp, std::memory_order_relaxed);
    }
    std::uint64_t read_stamp() const noexcept { return read_stamp_.load(std::memory_order_relaxed); }
    bool in_budget() const noexcept { return budget_.load(std::memory_order_acquire) != nullptr; }

protected:
    BudgetedShard() = default;
    ~BudgetedShard() = default;

    // Hands the decoded events to `released` (under the shard's own lock);
    // called by the budget, with its lock held, to make room.
    virtual void drop_for_budget(DeferredRelease& released) const = 0;
    // The owner dropped the decoded events, or is going away.
    void left_budget() const;

private:
    friend class DecodeBudget;
    mutable std::atomic<std::uint64_t> read_stamp_{0};
    mutable std::atomic<DecodeBudget*> budget_{nullptr};  // the budget that counts the events
    mutable std::size_t slot_ = 0;                        // index in the budget's entries, under its lock
    mutable std::size_t bytes_ = 0;                       // counted bytes, under the budget's lock
};

class DecodeBudget {
public:
    explicit DecodeBudget(std::size_t capacity) : capacity_(capacity) {}
    DecodeBudget(const DecodeBudget&) = delete;
    DecodeBudget& operator=(const DecodeBudget&) = delete;

    // The process's budget: an eighth of physical memory. It is never
    // destroyed, so that shards may outlive every other static.
    static DecodeBudget& global();

    // A stamp for a pass that reads: later passes get larger stamps.
    static std::uint64_t next_stamp() noexcept;

    // The decoded bytes of `count` events of a value of `value_bytes`.
    static constexpr std::size_t bytes_of(std::uint64_t count, std::size_t value_bytes) noexcept {
        return static_cast<std::size_t>(count) * (16 + value_bytes);
    }

    std::size_t capacity() const noexcept { return capacity_.load(std::memory_order_relaxed); }
    void set_capacity(std::size_t bytes) noexcept { capacity_.store(bytes, std::memory_order_relaxed); }
    // Bytes counted: the kept shards' and those reserved for decodes under way.
    std::size_t used() const;
    std::size_t kept_shards() const;

    // Room for decoding shards of these sizes, in order, for the pass of
    // `stamp`: as many of them as fit once the kept shards that no pass of
    // that stamp or later has read are dropped, least recently read first.
    // Returns that number; nothing is dropped for shards that would not fit
    // anyway. The dropped events go to `released`, to be freed without locks.
    std::size_t reserve(std::span<const std::size_t> sizes, std::uint64_t stamp, DeferredRelease& released);
    // A reservation that no shard took.
    void cancel(std::size_t bytes);
    // A reservation of `bytes` taken by `shard`, which holds those events now.
    void keep(const BudgetedShard& shard, std::size_t bytes, std::uint64_t stamp);
    // The shard's events left (see BudgetedShard::left_budget).
    void forget(const BudgetedShard& shard);

private:
    void remove_locked(const BudgetedShard& shard);

    mutable std::mutex mutex_;
    std::atomic<std::size_t> capacity_;  // read without the lock (by the column blocks too)
    std::size_t used_ = 0;
    std::vector<const BudgetedShard*> entries_;
};

// Sets a budget's capacity while it lives, then restores it (for tests).
class ScopedBudgetCapacity {
public:
    ScopedBudgetCapacity(DecodeBudget& budget, std::size_t bytes)
        : budget_(budget), before_(budget.capacity()) {
        budget_.set_capacity(bytes);
    }
    ~ScopedBudgetCapacity() { budget_.set_capacity(before_); }
    ScopedBudgetCapacity(const ScopedBudgetCapacity&) = delete;
    ScopedBudgetCapacity& operator=(const ScopedBudgetCapacity&) = delete;

private:
    DecodeBudget& budget_;
    std::size_t before_;
};

}  // namespace quarrow::simulation::layer_tree
