// All events of one tracked signal element: an ordered list of shards, every
// one closed and compressed but the last, which is open and takes new events.
//
// Shards are chosen by binary search over their `first`, `last` and
// `next_start`, which lie outside the shard locks; only the shards that can
// hold an answer are locked, one at a time. The array has no lock of its own:
// its owner (the waveform buffer) serialises pushes against everything else.
// Queries are const and may run on several threads at once, and against
// offloading, because each shard guards its decoded columns itself. Compacting
// the open shard changes its frame, so it is serialised like a push.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "simulation/layer_tree/shard.hpp"

namespace quarrow::simulation::layer_tree {

// Events per shard of every tree's array (a little under 2^17).
inline constexpr std::uint64_t SHARD_CAPACITY = 130072;

template <typename T>
class ShardedArray {
public:
    using Value = T;
    using Bin = signal_values::LayerBin<T>;

    explicit ShardedArray(std::uint64_t shard_capacity = SHARD_CAPACITY) : shard_capacity_(shard_capacity) {}
    ShardedArray(ShardedArray&& other) noexcept
        : shards_(std::move(other.shards_)),
          shard_capacity_(other.shard_capacity_),
          event_count_(other.event_count_),
          accessed_(other.accessed_.load(std::memory_order_relaxed)) {}
    ShardedArray& operator=(ShardedArray&& other) noexcept {
        shards_ = std::move(other.shards_);
        shard_capacity_ = other.shard_capacity_;
        event_count_ = other.event_count_;
        accessed_.store(other.accessed_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
    ShardedArray(const ShardedArray&) = delete;
    ShardedArray& operator=(const ShardedArray&) = delete;

    // Appends a batch in non-decreasing time order, all at or after the last
    // stored event (the caller keeps that order; it is not checked). Simulator
    // events have their raw words read by the value type; typed events are copied.
    template <typename In>
    requires IncomingEvent<In, T>
    void push(std::span<const In> events) {
        if (events.empty()) return;
        const std::size_t before = events.size();
        if (!shards_.empty()) shards_.back().append(events);
        while (!events.empty()) {
            shards_.emplace_back(events, shard_capacity_);
        }
        event_count_ += before;
    }
    template <typename In>
    requires IncomingEvent<In, T>
    void push(const std::vector<In>& events) { push(std::span<const In>(events)); }

    // The first event strictly after t whose value equals the query. Passes
    // offloaded shards with temporary decodes and leaves them offloaded; does
    // not set the accessed flag.
    std::optional<Event<T>> find_next_with_value(const T& query, LogicalTime t) const;
    // The last event strictly before t whose value equals the query.
    std::optional<Event<T>> find_previous_with_value(const T& query, LogicalTime t) const;

    // The bin of the events whose physical time p has start <= p < end; the
    // width gives the composite types' signed view. Sets the accessed flag.
    std::optional<Bin> value_limits(PhysicalTime start, PhysicalTime end, std::uint32_t width) const;

    // The events in [(p, start_delta), (p, end_delta)), preceded by the last
    // event before that range and followed by the first at or after its end, as
    // far as they exist. When every event lies before p, only the last event
    // (the value still in effect). Empty for an empty array. Sets the accessed flag.
    EventColumns<T> events_in_range(PhysicalTime p, tavrin::Delta start_delta, tavrin::Delta end_delta) const;

    // --- shards, for the trees and the tile generator ---
    const std::deque<Shard<T>>& shards() const noexcept { return shards_; }
    std::size_t shard_count() const noexcept { return shards_.size(); }
    bool empty() const noexcept { return shards_.empty(); }
    std::uint64_t shard_capacity() const noexcept { return shard_capacity_; }
    std::uint64_t event_count() const noexcept { return event_count_; }
    // First and last stored event (no flag is set).
    std::optional<Event<T>> first_event() const;
    std::optional<Event<T>> last_event() const;

    // Index of the first shard whose last event's physical time is >= p
    // (shard_count() when there is none).
    std::size_t first_shard_ending_at_or_after(PhysicalTime p) const noexcept;
    // Number of shards whose first event's physical time is < p.
    std::size_t shards_starting_before(PhysicalTime p) const noexcept;

    // --- accessed flag and offloading ---
    void mark_accessed() const noexcept { accessed_.store(1, std::memory_order_relaxed); }
    bool accessed() const noexcept { return accessed_.load(std::memory_order_relaxed) != 0; }
    // The trimming step: when the array was read since the last call, clear
    // the flag and offer every shard for offloading. True when it did.
    bool offload_if_accessed() const;
    // The same, handing the dropped events to `released`.
    bool offload_if_accessed(DeferredRelease& released) const;
    // Offers every shard for offloading, whatever the flag says.
    void try_offload_all() const;
    void try_offload_all(DeferredRelease& released) const;

    // Compacts the open shard (Shard::compact): for an array that takes no
    // events for a while. Needs exclusive use of the array, as push does.
    // True when the open shard holds no decoded events afterwards.
    bool compact_open_shard();
    // The same as part of a trimming pass: the compression is left to the
    // pass's work, done without the owner's lock (Shard::start_compaction).
    void start_compaction(TrimPass& pass);

    // Bytes of compressed frames held (the storage cost of closed shards).
    std::uint64_t compressed_bytes() const noexcept;
    // Heap bytes allocated for the array: the shard objects and their list,
    // every frame and all decoded columns, by capacity (takes each shard's lock).
    std::size_t memory_bytes() const;

private:
    // Index of the first shard whose next_start is absent or later than t.
    std::size_t first_shard_not_ending_by(LogicalTime t) const noexcept;

    std::deque<Shard<T>> shards_;
    std::uint64_t shard_capacity_;
    std::uint64_t event_count_ = 0;
    mutable std::atomic<std::uint8_t> accessed_{0};
};

extern template class ShardedArray<signal_values::Bit>;
extern template class ShardedArray<signal_values::Logic>;
extern template class ShardedArray<std::int32_t>;
extern template class ShardedArray<std::int64_t>;
extern template class ShardedArray<double>;
extern template class ShardedArray<signal_values::BitComposite>;
extern template class ShardedArray<signal_values::LogicComposite>;

}  // namespace quarrow::simulation::layer_tree
