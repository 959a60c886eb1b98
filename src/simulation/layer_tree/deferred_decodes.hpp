// Decoding a store's offloaded shards without holding the store's lock, for
// the tile passes, within the process's budget of decoded events.
//
// A read runs with the array's shards set to note the offloaded ones it asks
// for instead of decoding them (they read as empty meanwhile, and that
// answer is dropped). The owner then takes their frames and releases its
// lock; the closed shards that fit the budget (DecodeBudget) are decoded, and
// the compacted open ones. Under the lock again the shards take those events
// and the read runs once more, now lending the closed shards that did not fit
// (or were dropped meanwhile) from reused lists instead of keeping them. A
// closed shard's frame never changes and the shards stay where they are while
// the array lives, so the frame is read in place; an open (compacted)
// shard's frame goes with its next push and is copied.
//
//   DeferredDecodes<T> decodes(stamp);
//   { lock; decodes.arm(array); read(); again = decodes.disarm(array); }
//   if (again) { decodes.decode(); lock; decodes.install(array); read(); decodes.disarm(array); }
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <tbb/parallel_for.h>

#include "simulation/layer_tree/decode_budget.hpp"
#include "simulation/layer_tree/sharded_array.hpp"

namespace quarrow::simulation::layer_tree {

template <typename T>
class DeferredDecodes {
public:
    // `stamp`: the pass that reads (DecodeBudget::next_stamp).
    explicit DeferredDecodes(std::uint64_t stamp, DecodeBudget& budget = DecodeBudget::global())
        : reads_(stamp), budget_(budget) {}
    DeferredDecodes(const DeferredDecodes&) = delete;
    DeferredDecodes& operator=(const DeferredDecodes&) = delete;
    ~DeferredDecodes() {
        for (const Pending& p : pending_)
            if (p.reserved) budget_.cancel(p.bytes);
    }

    // Under the owner's lock: reads of offloaded shards are noted from now on.
    void arm(const ShardedArray<T>& array) {
        reads_.set_lending(false);
        through(array, &reads_);
    }

    // Under the owner's lock: reads decode as usual again. Takes what decoding
    // the noted shards needs; true when there is any.
    bool disarm(const ShardedArray<T>& array) {
        through(array, nullptr);
        for (const Shard<T>* shard : reads_.take()) {
            Pending p{shard, shard->count(), shard->is_open(), {}, {}, {}, 0, false};
            if (p.open) {
                p.copy.assign(shard->compressed().begin(), shard->compressed().end());
                p.frame = p.copy;
            } else {
                p.frame = shard->compressed();
                p.bytes = DecodeBudget::bytes_of(p.count, sizeof(T));
            }
            pending_.push_back(std::move(p));
        }
        return !pending_.empty();
    }

    // Without the owner's lock: room in the budget for the closed shards, in
    // the order the read asked for them; decodes those that got it and the
    // open ones, side by side.
    void decode() {
        std::vector<std::size_t> sizes;
        std::vector<Pending*> closed;
        for (Pending& p : pending_) {
            if (p.open) continue;
            sizes.push_back(p.bytes);
            closed.push_back(&p);
        }
        DeferredRelease dropped;
        const std::size_t fit = budget_.reserve(sizes, reads_.stamp(), dropped);
        for (std::size_t i = 0; i < fit; ++i) closed[i]->reserved = true;
        dropped.release();
        tbb::parallel_for(std::size_t{0}, pending_.size(), [&](std::size_t i) {
            Pending& p = pending_[i];
            if (!p.open && !p.reserved) return;  // the read lends it
            const DecodeIntoColumnBlocks blocks(!p.open);
            Shard<T>::decode_into(p.frame, p.count, p.columns);
        });
    }

    // Under the owner's lock again: the shards take their events, the budget
    // counting the closed ones, and reads lend the closed shards that are
    // still offloaded from now on, until disarm.
    void install(const ShardedArray<T>& array) {
        for (Pending& p : pending_) {
            if (!p.reserved && !p.open) continue;
            const bool taken = p.shard->adopt_decoded(std::move(p.columns), p.count);
            if (!p.reserved) continue;
            p.reserved = false;
            if (taken) {
                budget_.keep(*p.shard, p.bytes, reads_.stamp());
            } else {
                budget_.cancel(p.bytes);
            }
        }
        pending_.clear();
        reads_.set_lending(true);
        through(array, &reads_);
    }

    std::size_t pending() const noexcept { return pending_.size(); }

private:
    struct Pending {
        const Shard<T>* shard;
        std::uint64_t count;
        // As it was when noted: an append may close the shard while it decodes.
        bool open;
        std::span<const std::uint8_t> frame;
        std::vector<std::uint8_t> copy;
        EventColumns<T> columns;
        std::size_t bytes;  // counted by the budget (closed shards)
        bool reserved;      // room in the budget is held for it
    };

    void through(const ShardedArray<T>& array, OffloadedReads<T>* reads) {
        for (const Shard<T>& shard : array.shards()) shard.read_offloaded_through(reads);
    }

    OffloadedReads<T> reads_;
    DecodeBudget& budget_;
    std::vector<Pending> pending_;
};

}  // namespace quarrow::simulation::layer_tree
