// Decoding a store's offloaded shards without holding the store's lock.
//
// A read runs with the array's shards set to note the offloaded ones it asks
// for instead of decoding them (they read as empty meanwhile, and that
// answer is dropped). The owner then takes their frames, releases its lock,
// decodes them, takes the lock again, hands the events back to the shards
// and runs the read again. A closed shard's frame never changes and the
// shards stay where they are while the array lives, so the frame is read in
// place; an open (compacted) shard's frame goes with its next push and is
// copied.
//
//   DeferredDecodes<T> decodes;
//   { lock; decodes.arm(array); read(); again = decodes.disarm(array); }
//   if (again) { decodes.decode(); lock; decodes.install(); read(); }
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <tbb/parallel_for.h>

#include "simulation/layer_tree/sharded_array.hpp"

namespace quarrow::simulation::layer_tree {

template <typename T>
class DeferredDecodes {
public:
    DeferredDecodes() = default;
    DeferredDecodes(const DeferredDecodes&) = delete;
    DeferredDecodes& operator=(const DeferredDecodes&) = delete;

    // Under the owner's lock: reads of offloaded shards are noted from now on.
    void arm(const ShardedArray<T>& array) {
        for (const Shard<T>& shard : array.shards()) shard.note_decodes_in(&notes_);
    }

    // Under the owner's lock: reads decode as usual again. Takes what decoding
    // the noted shards needs; true when there is any.
    bool disarm(const ShardedArray<T>& array) {
        for (const Shard<T>& shard : array.shards()) shard.note_decodes_in(nullptr);
        for (const Shard<T>* shard : notes_.take()) {
            Pending p{shard, shard->count(), {}, {}, {}};
            if (shard->is_open()) {
                p.copy.assign(shard->compressed().begin(), shard->compressed().end());
                p.frame = p.copy;
            } else {
                p.frame = shard->compressed();
            }
            pending_.push_back(std::move(p));
        }
        return !pending_.empty();
    }

    // Without the owner's lock; the shards side by side.
    void decode() {
        tbb::parallel_for(std::size_t{0}, pending_.size(), [&](std::size_t i) {
            Pending& p = pending_[i];
            Shard<T>::decode_into(p.frame, p.count, p.columns);
        });
    }

    // Under the owner's lock again: the shards take their events.
    void install() {
        for (Pending& p : pending_) (void)p.shard->adopt_decoded(std::move(p.columns), p.count);
        pending_.clear();
    }

    std::size_t pending() const noexcept { return pending_.size(); }

private:
    struct Pending {
        const Shard<T>* shard;
        std::uint64_t count;
        std::span<const std::uint8_t> frame;
        std::vector<std::uint8_t> copy;
        EventColumns<T> columns;
    };

    DecodeNotes<T> notes_;
    std::vector<Pending> pending_;
};

}  // namespace quarrow::simulation::layer_tree
