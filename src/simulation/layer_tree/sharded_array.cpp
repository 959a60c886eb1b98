/*
 * Implements the sharded array's queries over its shards, which are ordered by time and each hold
 * a bounded run of events. Each query first finds the shards that can matter with a binary search
 * (std::partition_point) on the shard bounds readable without a lock: `next_start`, `first` and
 * `last`. It then hands the work to those shards' own queries, or reads those bound fields
 * directly. Offloading and compaction are passed on to the shards, and memory is counted as the
 * shard container's estimated bytes plus each shard's own.
 */
#include "simulation/layer_tree/sharded_array.hpp"

#include <algorithm>
#include <limits>

namespace quarrow::simulation::layer_tree {

namespace {
// The largest physical time and delta, which the successor and predecessor computations carry over
// or borrow from.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Bytes that the standard library's deque (GNU libstdc++) has allocated for n
// elements of `size` bytes when it only ever grew at its back: blocks of 512
// bytes (one element when it is larger), one block more than the elements
// fill, and a map of block pointers that starts at 8 entries with the blocks
// in its middle and, when the blocks reach its end, grows to twice its size
// plus 2, or re-centres them when it is more than twice as large as needed.
std::size_t deque_bytes(std::size_t n, std::size_t size) {
    // Example with 8-byte pointers: elements of 200 bytes give 2 per block, and n = 5 needs 3
    // blocks; the map of 8 starts at 3, so blocks 4 and 5 still fit, and the result is 3 * 2 * 200
    // + 8 * 8 = 1264 bytes.
    const std::size_t per_block = size < 512 ? 512 / size : 1;
    const std::size_t blocks = n / per_block + 1;
    std::size_t map = 8;
    std::size_t start = (map - 1) / 2;
    // Places each further block at the map's back, in turn: a map that still has room needs
    // nothing, otherwise it is re-centred or grown as the comment above describes.
    for (std::size_t used = 1; used < blocks; ++used) {
        if (start + used < map) continue;
        const std::size_t wanted = used + 1;
        if (map > 2 * wanted) {
            start = (map - wanted) / 2;
        } else {
            map += std::max<std::size_t>(map, 1) + 2;
            start = (map - wanted) / 2;
        }
    }
    return blocks * per_block * size + map * sizeof(void*);
}

}  // namespace

template <typename T>
std::size_t ShardedArray<T>::first_shard_not_ending_by(LogicalTime t) const noexcept {
    // The prefix is the closed shards whose events all lie before `next_start` <= t; an open shard
    // has no `next_start`, so the search never passes it.
    const auto it = std::partition_point(shards_.begin(), shards_.end(), [&](const Shard<T>& s) {
        return s.next_start().has_value() && *s.next_start() <= t;
    });
    return static_cast<std::size_t>(it - shards_.begin());
}

template <typename T>
std::size_t ShardedArray<T>::first_shard_ending_at_or_after(PhysicalTime p) const noexcept {
    // Earlier shards have their last event before physical time p, so none of their events can be
    // in a range that starts at p.
    const auto it = std::partition_point(shards_.begin(), shards_.end(),
                                         [&](const Shard<T>& s) { return s.last().time.physical < p; });
    return static_cast<std::size_t>(it - shards_.begin());
}

template <typename T>
std::size_t ShardedArray<T>::shards_starting_before(PhysicalTime p) const noexcept {
    const auto it = std::partition_point(shards_.begin(), shards_.end(),
                                         [&](const Shard<T>& s) { return s.first().time.physical < p; });
    return static_cast<std::size_t>(it - shards_.begin());
}

template <typename T>
std::optional<Event<T>> ShardedArray<T>::find_next_with_value(const T& query, LogicalTime t) const {
    // No time follows the largest one. The successor is t plus one delta, carrying into the next
    // physical time: {5, kMax} gives {6, 0}. Shards that end by it hold only events at or before
    // t, so they are skipped.
    if (t.physical == kMax && t.delta == kMax) return std::nullopt;
    const LogicalTime successor =
        t.delta == kMax ? LogicalTime{t.physical + 1, 0} : LogicalTime{t.physical, t.delta + 1};
    for (std::size_t k = first_shard_not_ending_by(successor); k < shards_.size(); ++k) {
        if (auto found = shards_[k].find_next_with_value(query, t)) return found;
    }
    return std::nullopt;
}

template <typename T>
std::optional<Event<T>> ShardedArray<T>::find_previous_with_value(const T& query, LogicalTime t) const {
    if (t.physical == 0 && t.delta == 0) return std::nullopt;
    // The predecessor is t minus one delta, borrowing from the physical time: {5, 0} gives {4,
    // kMax}. Shard k may hold the predecessor, and later shards start after it, so the search runs
    // back from k.
    const LogicalTime predecessor =
        t.delta == 0 ? LogicalTime{t.physical - 1, kMax} : LogicalTime{t.physical, t.delta - 1};
    std::size_t k = first_shard_not_ending_by(predecessor);
    if (k >= shards_.size()) {
        if (shards_.empty()) return std::nullopt;
        k = shards_.size() - 1;
    }
    // Counts i down from k to 0 without the unsigned index wrapping below zero.
    for (std::size_t i = k + 1; i-- > 0;) {
        if (auto found = shards_[i].find_previous_with_value(query, t)) return found;
    }
    return std::nullopt;
}

template <typename T>
auto ShardedArray<T>::value_limits(PhysicalTime start, PhysicalTime end, std::uint32_t width) const
    -> std::optional<Bin> {
    // Marks the array accessed so that the next offload_if_accessed drops what this query's shards
    // decoded.
    mark_accessed();
    std::size_t i = first_shard_ending_at_or_after(start);
    if (i >= shards_.size() || shards_[i].first().time.physical >= end) return std::nullopt;
    std::optional<Bin> result = shards_[i].bin_of_range(start, end, width);
    // Only shards that begin before `end` can add events; merge_into combines their bins with the
    // first one.
    for (++i; i < shards_.size() && shards_[i].first().time.physical < end; ++i) {
        signal_values::merge_into(result, shards_[i].bin_of_range(start, end, width));
    }
    return result;
}

template <typename T>
EventColumns<T> ShardedArray<T>::events_in_range(PhysicalTime p, tavrin::Delta start_delta,
                                                 tavrin::Delta end_delta) const {
    mark_accessed();
    EventColumns<T> out;
    const std::size_t i = first_shard_ending_at_or_after(p);
    auto push_event = [&out](const Event<T>& e) {
        out.times.push_back(e.time);
        out.values.push_back(e.value);
    };
    // The result always brackets p: the event in effect before the range, the events in it, and
    // the first event after it, each where it exists.
    if (i >= shards_.size()) {
        // Every event lies before p: the last one is still in effect there.
        if (!shards_.empty()) {
            shards_.back().mark_recently_used();
            push_event(shards_.back().last());
        }
        return out;
    }
    const Shard<T>& shard = shards_[i];
    auto push_previous_last = [&] {
        if (i == 0) return;
        shards_[i - 1].mark_recently_used();
        push_event(shards_[i - 1].last());
    };
    // The event still in effect in the gap is the previous shard's last; the event that follows is
    // this shard's first.
    if (shard.first().time.physical > p) {
        // p lies in the gap before this shard.
        push_previous_last();
        shard.mark_recently_used();
        push_event(shard.first());
        return out;
    }
    const auto [lo, hi] = shard.index_range(LogicalTime{p, start_delta}, LogicalTime{p, end_delta});
    // With lo = 3 and hi = 5, events 2 to 4 are copied: event 2 is the one in effect when the
    // range starts. At lo = 0 that event comes from the previous shard.
    if (lo > 0) {
        shard.copy_events(out, lo - 1, hi);
    } else {
        push_previous_last();
        shard.copy_events(out, 0, hi);
    }
    if (auto after = shard.event_at(hi)) {
        push_event(*after);
    } else if (i + 1 < shards_.size()) {
        shards_[i + 1].mark_recently_used();
        push_event(shards_[i + 1].first());
    }
    return out;
}

template <typename T>
std::optional<Event<T>> ShardedArray<T>::first_event() const {
    if (shards_.empty()) return std::nullopt;
    return shards_.front().first();
}

template <typename T>
std::optional<Event<T>> ShardedArray<T>::last_event() const {
    if (shards_.empty()) return std::nullopt;
    return shards_.back().last();
}

template <typename T>
bool ShardedArray<T>::offload_if_accessed() const {
    DeferredRelease released;
    return offload_if_accessed(released);
}

template <typename T>
bool ShardedArray<T>::offload_if_accessed(DeferredRelease& released) const {
    std::uint8_t expected = 1;
    // Only the call that finds the flag set clears it and offloads, so concurrent callers do not
    // repeat the work, and no query since the last offload means nothing to drop.
    if (!accessed_.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) return false;
    try_offload_all(released);
    return true;
}

template <typename T>
void ShardedArray<T>::try_offload_all() const {
    for (const Shard<T>& s : shards_) s.try_offload();
}

template <typename T>
void ShardedArray<T>::try_offload_all(DeferredRelease& released) const {
    for (const Shard<T>& s : shards_) s.try_offload(released);
}

template <typename T>
bool ShardedArray<T>::compact_open_shard() {
    // An idle store also gives back the context kept for sealing segments;
    // the next seal anywhere makes a new one.
    detail::release_spare_compressor();
    if (shards_.empty()) return false;
    return shards_.back().compact();
}

template <typename T>
void ShardedArray<T>::start_compaction(TrimPass& pass) {
    detail::release_spare_compressor();
    if (shards_.empty()) return;
    // A job is made only when the open shard has compression work left to do outside the lock.
    if (std::unique_ptr<TrimJob> job = shards_.back().start_compaction(pass.released()))
        pass.add(std::move(job));
}

template <typename T>
std::size_t ShardedArray<T>::memory_bytes() const {
    // The shard objects themselves are counted through the deque estimate; each shard adds the
    // heap bytes of its frames and decoded columns.
    std::size_t total = deque_bytes(shards_.size(), sizeof(Shard<T>));
    for (const Shard<T>& s : shards_) total += s.memory_bytes();
    return total;
}

template <typename T>
std::uint64_t ShardedArray<T>::compressed_bytes() const noexcept {
    std::uint64_t total = 0;
    // Counts only the whole-shard frames of closed or compacted shards, not an open shard's
    // segments.
    for (const Shard<T>& s : shards_) total += s.compressed().size();
    return total;
}

// Explicit instantiations for the same value types as the Shard and OffloadedReads templates.
template class ShardedArray<signal_values::Bit>;
template class ShardedArray<signal_values::Logic>;
template class ShardedArray<std::int32_t>;
template class ShardedArray<std::int64_t>;
template class ShardedArray<double>;
template class ShardedArray<signal_values::BitComposite>;
template class ShardedArray<signal_values::LogicComposite>;

}  // namespace quarrow::simulation::layer_tree
