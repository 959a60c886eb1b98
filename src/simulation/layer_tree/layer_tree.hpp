// LayerTree: the complete store of one scalar signal element (Bit, Logic,
// i32, i64 or f64): every event in a sharded array, summarised in seventeen
// layers of time bins. The tree has no lock of its own; its owner serialises
// pushes against queries.
//
// TreeCore holds what the scalar and the composite trees share: the array,
// the layers, the latest time, and the queries that only read them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "signal_values/aggregates.hpp"
#include "signal_values/values.hpp"
#include "simulation/layer_tree/columns.hpp"
#include "simulation/layer_tree/layers.hpp"
#include "simulation/layer_tree/sharded_array.hpp"
#include "telemetry/log.hpp"

namespace quarrow::simulation::layer_tree {

// One element of a range answer: the aggregate of the display bin that starts at `time`.
template <signal_values::SignalValue V>
struct TimeBin {
    PhysicalTime time = 0;
    LayerBin<V> bin{};

    static TimeBin of_value(PhysicalTime t, V v, std::uint32_t width) {
        return TimeBin{t, LayerBin<V>::start(v, width)};
    }
    friend bool operator==(const TimeBin&, const TimeBin&) = default;
};

// A physical time range [start, end).
struct TimeRange {
    PhysicalTime start = 0;
    PhysicalTime end = 0;
};

// The answer of LayerTree::bins_in_range: the value in effect at the range
// start and the display bins, in non-decreasing time order.
template <signal_values::SignalValue V>
struct BinsInRange {
    V before{};
    std::vector<TimeBin<V>> bins;
};

namespace detail {

inline constexpr std::uint64_t kMaxTime = std::numeric_limits<std::uint64_t>::max();

// A forward cursor over a tree's raw events, for walking a range display bin
// by display bin: each call continues from where the previous one stopped
// (galloping from there) instead of searching the whole array and shard
// again. It answers exactly what ShardedArray::value_limits answers (one
// piece per shard, merged), and sets the same flags. A call that starts
// before the previous one starts over.
template <signal_values::SignalValue V>
class RawCursor {
public:
    using Bin = LayerBin<V>;

    explicit RawCursor(const ShardedArray<V>& array) : array_(array) {}

    std::optional<Bin> value_limits(PhysicalTime start, PhysicalTime end, std::uint32_t width) {
        array_.mark_accessed();
        std::optional<Bin> result;
        if (start >= end) return result;
        seek(start);
        const auto& shards = array_.shards();
        while (shard_ < shards.size()) {
            const Shard<V>& shard = shards[shard_];
            if (shard.first().time.physical >= end) break;
            shard.mark_recently_used();
            bool exhausted = false;
            shard.with_columns([&](const EventColumns<V>& c) {
                const std::size_t n = std::min(c.times.size(), c.values.size());
                const std::size_t i = gallop(c, pos_, n, start);
                std::size_t j = i;
                if (i < n && c.times[i].physical < end) {
                    j = gallop(c, i + 1, n, end);
                    signal_values::merge_into(
                        result, std::optional<Bin>(fold_run(c.values.data() + i, j - i, width)));
                }
                pos_ = j;
                exhausted = j >= n;
                if (ahead_count_ > 0 && !exhausted) prefetch_ahead(c, n);
            });
            if (!exhausted) break;
            ++shard_;
            pos_ = 0;
        }
        return result;
    }

    // The physical time of the first event at or after physical time t.
    std::optional<PhysicalTime> next_event_at_or_after(PhysicalTime t) {
        seek(t);
        const auto& shards = array_.shards();
        while (shard_ < shards.size()) {
            const Shard<V>& shard = shards[shard_];
            if (pos_ == 0 && shard.first().time.physical >= t) return shard.first().time.physical;
            shard.mark_recently_used();
            std::optional<PhysicalTime> found;
            shard.with_columns([&](const EventColumns<V>& c) {
                const std::size_t n = std::min(c.times.size(), c.values.size());
                pos_ = gallop(c, pos_, n, t);
                if (pos_ < n) found = c.times[pos_].physical;
            });
            if (found) return found;
            ++shard_;
            pos_ = 0;
        }
        return std::nullopt;
    }

    // The bin of a non-empty run of values: what folding them in order gives,
    // with loops that carry no branch per value. A kept minimum never exceeds
    // the kept maximum, so a value below the minimum is never above the
    // maximum and the fold's "else" can go; std::min(lo, v) keeps lo unless
    // v < lo, which is also the fold's NaN rule (a NaN limit stays, a NaN
    // value never replaces a limit).
    static Bin fold_run(const V* v, std::size_t n, std::uint32_t width) {
        Bin b = Bin::start(v[0], width);
        if constexpr (std::is_arithmetic_v<V>) {
            V lo = b.min;
            V hi = b.max;
            for (std::size_t i = 1; i < n; ++i) {
                lo = std::min(lo, v[i]);
                hi = std::max(hi, v[i]);
            }
            b.min = lo;
            b.max = hi;
            b.last = v[n - 1];
        } else if constexpr (std::is_same_v<V, signal_values::Bit>) {
            // Mask bit 0: some low bit is 0; bit 1: some low bit is 1. An AND
            // and an OR over the bytes tell both, in loops that take many
            // values per instruction (a shift per value does not widen).
            std::uint8_t any = 0;
            std::uint8_t all = 0xFF;
            for (std::size_t i = 1; i < n; ++i) {
                any = static_cast<std::uint8_t>(any | v[i].value);
                all = static_cast<std::uint8_t>(all & v[i].value);
            }
            b.mask = static_cast<std::uint8_t>(b.mask | ((any & 1u) << 1) | (~all & 1u));
            b.last = v[n - 1];
        } else if constexpr (std::is_same_v<V, signal_values::Logic>) {
            std::uint64_t mask = b.mask;
            for (std::size_t i = 1; i < n; ++i) mask |= std::uint64_t{1} << (v[i].index & 63);
            b.mask = mask;
            b.last = v[n - 1];
        } else if constexpr (std::is_same_v<V, signal_values::BitComposite>) {
            std::int64_t smin = b.signed_min;
            std::int64_t smax = b.signed_max;
            std::uint64_t umin = b.unsigned_min;
            std::uint64_t umax = b.unsigned_max;
            for (std::size_t i = 1; i < n; ++i) {
                const std::int64_t sv = signal_values::signed_view(v[i].bits, width);
                smin = std::min(smin, sv);
                smax = std::max(smax, sv);
                umin = std::min(umin, v[i].bits);
                umax = std::max(umax, v[i].bits);
            }
            b.signed_min = smin;
            b.signed_max = smax;
            b.unsigned_min = umin;
            b.unsigned_max = umax;
            b.last = v[n - 1];
        } else if constexpr (std::is_same_v<V, signal_values::LogicComposite>) {
            // Limits over the known values only; a bin without one keeps the
            // zeros its unknown first value gave it.
            bool known = b.has_known;
            bool unknown = b.has_unknown;
            std::int64_t smin = known ? b.signed_min : std::numeric_limits<std::int64_t>::max();
            std::int64_t smax = known ? b.signed_max : std::numeric_limits<std::int64_t>::min();
            std::uint64_t umin = known ? b.unsigned_min : std::numeric_limits<std::uint64_t>::max();
            std::uint64_t umax = known ? b.unsigned_max : 0;
            for (std::size_t i = 1; i < n; ++i) {
                if (v[i].unknown) {
                    unknown = true;
                    continue;
                }
                const std::int64_t sv = signal_values::signed_view(v[i].bits, width);
                smin = std::min(smin, sv);
                smax = std::max(smax, sv);
                umin = std::min(umin, v[i].bits);
                umax = std::max(umax, v[i].bits);
                known = true;
            }
            if (known) {
                b.signed_min = smin;
                b.signed_max = smax;
                b.unsigned_min = umin;
                b.unsigned_max = umax;
            }
            b.has_known = known;
            b.has_unknown = unknown;
            b.last = v[n - 1];
        } else {
            for (std::size_t i = 1; i < n; ++i) b.fold(v[i], width);
        }
        return b;
    }

    // Names a run of events that a later value_limits call will read. A walk
    // over a store far larger than the caches reads a few short runs per
    // display bin, each of which would stall on memory at its first touch:
    // the next value_limits call asks the memory for them ahead of time
    // (within the shard it reads, at the positions its mean spacing gives).
    // Only a hint: what is read does not change.
    void read_later(PhysicalTime from, PhysicalTime to) noexcept {
        if (ahead_count_ < ahead_.size() && from < to) ahead_[ahead_count_++] = {from, to};
    }

private:
    // At most this many cache lines of values are asked for per run.
    static constexpr std::size_t kMaxPrefetchLines = 32;

    void prefetch_ahead(const EventColumns<V>& c, std::size_t n) noexcept {
        const std::size_t from = pos_;
        const PhysicalTime first = c.times[from].physical;
        const PhysicalTime last = c.times[n - 1].physical;
        const double per_time =
            last > first ? static_cast<double>(n - 1 - from) / static_cast<double>(last - first) : 0.0;
        const auto guess = [&](PhysicalTime t) -> std::size_t {
            if (t <= first) return from;
            if (t >= last) return n - 1;
            return std::min(n - 1,
                            from + static_cast<std::size_t>(static_cast<double>(t - first) * per_time));
        };
        for (std::size_t r = 0; r < ahead_count_; ++r) {
            const auto [t0, t1] = ahead_[r];
            if (t0 > last) continue;
            const std::size_t i = guess(t0);
            const std::size_t j = guess(t1);
            __builtin_prefetch(c.times.data() + i);
            __builtin_prefetch(c.times.data() + j);
            const char* v = reinterpret_cast<const char*>(c.values.data() + i);
            const char* v_end = reinterpret_cast<const char*>(c.values.data() + j + 1);
            for (std::size_t line = 0; v < v_end && line < kMaxPrefetchLines; v += 64, ++line)
                __builtin_prefetch(v);
        }
        ahead_count_ = 0;
    }

    // Moves to the first shard that can hold events at or after t.
    void seek(PhysicalTime t) {
        if (t < last_) {
            shard_ = 0;
            pos_ = 0;
        }
        last_ = t;
        const auto& shards = array_.shards();
        if (shard_ < shards.size() && shards[shard_].last().time.physical < t) {
            shard_ = array_.first_shard_ending_at_or_after(t);
            pos_ = 0;
        }
    }

public:
    // The first index at or after `from` whose physical time is at or after t.
    //
    // Each probe of a decoded shard is likely a cache miss, and a walk over a
    // range asks for a few hundred events at a time: the search starts where
    // the shard's mean spacing (from `from` to its end) puts t, then gallops
    // from there in whichever direction t lies. Evenly spaced events are found
    // in one or two probes; bursts cost what galloping from `from` would.
    static std::size_t gallop(const EventColumns<V>& c, std::size_t from, std::size_t n, PhysicalTime t) {
        if (from >= n || c.times[from].physical >= t) return std::min(from, n);
        const PhysicalTime first = c.times[from].physical;
        const PhysicalTime last = c.times[n - 1].physical;
        if (last < t) return n;
        // times[i] < t for every i < lo, and times[hi] >= t.
        std::size_t lo = from + 1;
        std::size_t hi = n - 1;
        using Wide = unsigned __int128;
        const auto guess = static_cast<std::size_t>(Wide{t - first} * (n - 1 - from) / (last - first));
        const std::size_t g = std::clamp(from + guess, lo, hi);
        if (c.times[g].physical < t) {
            lo = g + 1;
            for (std::size_t step = 1; g + step < hi; step *= 2) {
                if (c.times[g + step].physical >= t) {
                    hi = g + step;
                    break;
                }
                lo = g + step + 1;
            }
        } else {
            hi = g;
            for (std::size_t step = 1; g - lo >= step; step *= 2) {
                if (c.times[g - step].physical < t) {
                    lo = g - step + 1;
                    break;
                }
                hi = g - step;
            }
        }
        const auto begin = c.times.begin();
        return static_cast<std::size_t>(
            std::partition_point(begin + static_cast<std::ptrdiff_t>(lo),
                                 begin + static_cast<std::ptrdiff_t>(hi),
                                 [&](const LogicalTime& x) { return x.physical < t; }) -
            begin);
    }

private:
    const ShardedArray<V>& array_;
    std::size_t shard_ = 0;
    std::size_t pos_ = 0;
    PhysicalTime last_ = 0;
    std::array<std::pair<PhysicalTime, PhysicalTime>, 2> ahead_{};
    std::size_t ahead_count_ = 0;
};

template <signal_values::SignalValue V>
class TreeCore {
public:
    using Value = V;
    using Bin = LayerBin<V>;

    TreeCore() = default;
    TreeCore(TreeCore&&) noexcept = default;

    const std::optional<LogicalTime>& latest() const noexcept { return latest_; }
    const ShardedArray<V>& array() const noexcept { return array_; }
    const Layers<V>& layers() const noexcept { return layers_; }

    static std::optional<std::size_t> layer_for_binning_factor(std::uint64_t b) noexcept {
        return Layers<V>::layer_for_binning_factor(b);
    }

    // The value in effect at (physical, delta). A time at the end of a display
    // bin of size b (delta at its maximum) is answered from the stored bin of
    // the layer for b when there is one.
    std::optional<V> value_at(PhysicalTime physical, tavrin::Delta delta, std::uint64_t b) const {
        if (b != 0 && b != 1 && delta == kMaxTime && physical % b == b - 1) {
            if (const auto k = layer_for_binning_factor(b); k && !layers_[*k].bins().empty()) {
                const auto& layer = layers_[*k];
                if (const Bin* bin = layer.bins().find(physical / layer.factor())) return bin->last;
            }
        }
        // The last shard that starts at or before the query, by the full
        // logical time: a shard starting later in the same physical time
        // holds nothing in effect at the query.
        const auto& shards = array_.shards();
        const LogicalTime at{physical, delta};
        const auto it = std::partition_point(shards.begin(), shards.end(),
                                             [&](const Shard<V>& s) { return s.first().time <= at; });
        if (it == shards.begin()) return std::nullopt;
        array_.mark_accessed();
        return std::prev(it)->value_at(at);
    }

    // One trimming pass over the store. The owner holds the store's lock,
    // which gives the pass exclusive use, as a push has. Closed shards are
    // offloaded when the store was read since the previous pass. A store that
    // took no events since the previous pass also compacts its open shard and
    // gives back the room its layers grew beyond their bins, so an idle
    // signal keeps only compressed events; its next push decodes them again.
    // What the pass drops is kept in `pass` to be freed, and the compression
    // is left to its work, both after the owner releases the lock (TrimPass).
    void trim(TrimPass& pass) {
        (void)array_.offload_if_accessed(pass.released());
        if (!pushed_since_trim_) {
            array_.start_compaction(pass);
            layers_.shrink_to_fit(pass);
        }
        pushed_since_trim_ = false;
    }
    // The whole pass at once, under the owner's lock.
    void trim() {
        TrimPass pass;
        trim(pass);
        pass.work();
        pass.adopt();
    }

protected:
    template <class E>
    void store(std::span<const E> events, std::uint32_t width) {
        if (events.empty()) return;
        array_.push(events);
        layers_.push(events, width);
        latest_ = LogicalTime(events.back().time);
        pushed_since_trim_ = true;
    }

    // Heap bytes allocated for the events and the layers, by capacity.
    std::size_t heap_bytes() const { return array_.memory_bytes() + layers_.memory_bytes(); }

    // One aggregate per display bin [F, F + step) from start while F < end,
    // then the display bin after the range or, when it is empty, the next
    // event after it. Steps near the end of time saturate instead of wrapping.
    void collect_bins(PhysicalTime start, PhysicalTime end, std::uint64_t step, std::uint32_t width,
                      std::vector<TimeBin<V>>& out) const {
        const auto k = layer_for_binning_factor(step);
        RawCursor<V> raw(array_);
        std::array<std::size_t, LAYER_COUNT> hints{};
        // Layers that can hold a whole bin inside a display bin: the stored
        // ones finer than the step.
        std::size_t helpers = 0;
        while (helpers < LAYER_COUNT && layers_[helpers].factor() < step) ++helpers;
        const auto aggregate = [&](PhysicalTime from, PhysicalTime to) -> std::optional<Bin> {
            if (to == kMaxTime) {
                if (k) return layers_[*k].bin_of_range(raw, from, to, width, &hints[*k]);
                return raw.value_limits(from, to, width);
            }
            if (k) {
                const auto& layer = layers_[*k];
                if (!layer.bins().empty()) return layer.bin_of_range(raw, from, to, width, &hints[*k]);
                // The layer for the step stores nothing: the same whole layer
                // bins, from the coarser layers' bins inside them.
                from = from / layer.factor() * layer.factor();
                to = to / layer.factor() * layer.factor();
            }
            return assisted(raw, from, to, helpers, width, hints);
        };
        // Display bins lie on the grid of the step. A range that starts
        // between two grid points (the piece after an expanded time) begins
        // with the rest of its display bin, aggregated exactly from the
        // start on: it takes in no event before the start. Every display bin
        // is then exactly what gets aggregated (a layer's bins divide the
        // grid), which skipping empty ones relies on.
        // Display bins answered from raw events in part: their runs are
        // asked for two display bins ahead (RawCursor::read_later).
        const bool raw_edges = !k || layers_[*k].bins().empty();
        PhysicalTime f = start;
        while (f < end) {
            PhysicalTime next = 0;
            const bool overflow = __builtin_add_overflow(f - f % step, step, &next);
            if (overflow) next = kMaxTime;
            if (raw_edges && !overflow) read_later(raw, next, step, helpers);
            auto bin = f % step == 0 ? aggregate(f, next) : assisted(raw, f, next, helpers, width, hints);
            if (bin) {
                out.push_back(TimeBin<V>{f, *bin});
            } else if (!overflow) {
                // An empty display bin: skip the empty ones after it in one
                // go, to the display bin of the next event, so that sparse
                // ranges cost one search per event instead of one per bin.
                const auto p = raw.next_event_at_or_after(next);
                if (!p) return;  // no event follows: nothing more to draw
                const PhysicalTime event_bin = *p - *p % step;
                if (event_bin < end) {
                    f = event_bin;
                    continue;
                }
                // The event lies after the range: go on at the first display
                // bin after the range, as the plain walk would.
                using Wide = unsigned __int128;
                const Wide first_after = (Wide{end} + step - 1) / step * step;
                if (first_after > kMaxTime) return;
                f = static_cast<PhysicalTime>(first_after);
                break;
            }
            if (overflow) return;  // no display bin follows the end of time
            f = next;
        }
        PhysicalTime after = 0;
        const bool overflow = __builtin_add_overflow(f, step, &after);
        if (overflow) after = kMaxTime;
        if (auto bin = aggregate(f, after)) {
            out.push_back(TimeBin<V>{f, *bin});
            return;
        }
        if (overflow) return;
        array_.mark_accessed();
        const auto i = array_.first_shard_ending_at_or_after(after);
        if (i >= array_.shard_count()) return;
        const Shard<V>& shard = array_.shards()[i];
        shard.mark_recently_used();
        if (const auto e = shard.first_event_at_or_after(LogicalTime{after, 0})) {
            const PhysicalTime p = e->time.physical;
            out.push_back(TimeBin<V>::of_value(p - p % step, e->value, width));
        }
    }

    // Where a layer helps with [from, to): the coarsest layer below `below`
    // that stores bins and has whole bins inside the range, and the first
    // and end bin index of those whole bins.
    struct WholeBins {
        std::size_t k = 0;
        std::uint64_t first = 0;
        std::uint64_t last = 0;
    };
    std::optional<WholeBins> whole_bins(PhysicalTime from, PhysicalTime to,
                                        std::size_t below) const noexcept {
        for (std::size_t k = below; k-- > 0;) {
            const auto& layer = layers_[k];
            if (layer.bins().empty()) continue;
            const std::uint64_t f = layer.factor();
            const std::uint64_t first = from / f + (from % f != 0 ? 1 : 0);
            const std::uint64_t last = to / f;
            if (first < last) return WholeBins{k, first, last};
        }
        return std::nullopt;
    }

    // Names the raw runs that `assisted` will read for the display bin after
    // the one at `next` (the edges beside the coarsest helper layer's whole
    // bins, or the whole display bin), so that the cursor asks for them early.
    void read_later(RawCursor<V>& raw, PhysicalTime next, std::uint64_t step,
                    std::size_t below) const noexcept {
        PhysicalTime from = 0;
        PhysicalTime to = 0;
        if (__builtin_add_overflow(next, step, &from) || __builtin_add_overflow(from, step, &to)) return;
        if (const auto w = whole_bins(from, to, below)) {
            const std::uint64_t f = layers_[w->k].factor();
            raw.read_later(from, w->first * f);
            raw.read_later(w->last * f, to);
            return;
        }
        raw.read_later(from, to);
    }

    // The aggregate of the events in [from, to), exactly: the whole bins of
    // the coarsest layer below `below` that stores bins and has whole bins
    // inside the range, the edges the same way from finer layers, raw events
    // where no layer helps. Display bins that no layer's factor divides read
    // a few hundred raw events at most this way instead of all of them.
    // Pieces are taken in time order, as the cursor needs.
    std::optional<Bin> assisted(RawCursor<V>& raw, PhysicalTime from, PhysicalTime to, std::size_t below,
                                std::uint32_t width, std::array<std::size_t, LAYER_COUNT>& hints) const {
        if (from >= to) return std::nullopt;
        const auto w = whole_bins(from, to, below);
        if (!w) return raw.value_limits(from, to, width);
        const auto& layer = layers_[w->k];
        const std::uint64_t f = layer.factor();
        std::optional<Bin> result = assisted(raw, from, w->first * f, w->k, width, hints);
        signal_values::merge_into(result,
                                  layer.bin_of_range(raw, w->first * f, w->last * f, width, &hints[w->k]));
        signal_values::merge_into(result, assisted(raw, w->last * f, to, w->k, width, hints));
        return result;
    }

    ShardedArray<V> array_{SHARD_CAPACITY};
    Layers<V> layers_;
    std::optional<LogicalTime> latest_;
    bool pushed_since_trim_ = false;
};

inline constexpr const char* kTreeLogTarget = "quarrow::simulation::layer_tree::tree";

// Whether every event is at or after `floor` and after its predecessor.
template <class E>
bool forward_in_time(std::span<const E> events, const std::optional<LogicalTime>& floor) noexcept {
    if (events.empty()) return true;
    LogicalTime previous = LogicalTime(events.front().time);
    if (floor && previous < *floor) return false;
    for (std::size_t i = 1; i < events.size(); ++i) {
        const LogicalTime t = LogicalTime(events[i].time);
        if (t < previous) return false;
        previous = t;
    }
    return true;
}

// The events that keep time moving forward from `floor`; the others are dropped.
template <class E>
std::vector<E> keep_forward_in_time(std::span<const E> events, std::optional<LogicalTime> floor,
                                    std::size_t& dropped) {
    std::vector<E> kept;
    kept.reserve(events.size());
    dropped = 0;
    for (const E& e : events) {
        const LogicalTime t = LogicalTime(e.time);
        if (floor && t < *floor) {
            ++dropped;
            continue;
        }
        kept.push_back(e);
        floor = t;
    }
    return kept;
}

}  // namespace detail

template <signal_values::ScalarValue V>
class LayerTree : public detail::TreeCore<V> {
    using Core = detail::TreeCore<V>;

public:
    LayerTree() = default;
    LayerTree(LayerTree&&) noexcept = default;

    // Stores a batch of simulator events (raw words, read by V's rule) or of
    // typed events. Events earlier than the event before them, or than the
    // latest stored event, are dropped with a warning: the store only moves
    // forward in time.
    template <class E>
    requires IncomingEvent<E, V>
    void push(std::span<const E> events) {
        if (events.empty()) return;
        if (detail::forward_in_time(events, this->latest_)) {
            this->store(events, 0);
            return;
        }
        std::size_t dropped = 0;
        const auto kept = detail::keep_forward_in_time(events, this->latest_, dropped);
        QLOG_WARN(detail::kTreeLogTarget, "Dropped events that go back in time", log::f("dropped", dropped),
                  log::f("batch", events.size()));
        this->store(std::span<const E>(kept), 0);
    }
    template <class E>
    requires IncomingEvent<E, V>
    void push(const std::vector<E>& events) { push(std::span<const E>(events)); }

    // Bytes the tree holds, by allocated capacity: the tree itself, its shards
    // (objects, frames and decoded events) and its layers.
    std::size_t memory_bytes() const { return sizeof(*this) + this->heap_bytes(); }

    // The value in effect at range.start, and the bins to draw: one per
    // display bin of `step` that holds events, then the display bin after the
    // range (or the next event after it, its time rounded down to a multiple
    // of step); in front, when the first bin starts after range.start, the
    // bin of the value before the range at the time it was set (rounded
    // down); last, when the drawing would stop before both range.end and
    // `limit`, an element at `limit` (only its time matters). Absent when the
    // tree holds no event, and for a zero step.
    std::optional<BinsInRange<V>> bins_in_range(TimeRange range, std::uint64_t step,
                                                PhysicalTime limit) const {
        if (step == 0) return std::nullopt;
        const auto& array = this->array_;
        const auto k = Core::layer_for_binning_factor(step);

        // Phase 1: the value in effect before the range, and since when. The
        // layer's bin before the start answers when the start is a layer bin's.
        std::optional<V> before;
        PhysicalTime since = 0;
        if (k) {
            const auto& layer = this->layers_[*k];
            const std::uint64_t f = layer.factor();
            if (range.start >= f && range.start % f == 0 && !layer.bins().empty()) {
                if (const auto* bin = layer.bins().find(range.start / f - 1)) {
                    before = bin->last;
                    since = (range.start / f - 1) * f;
                }
            }
        }
        if (!before) {
            array.mark_accessed();
            if (array.empty()) return std::nullopt;
            const std::size_t i = array.shards_starting_before(range.start);
            if (i > 0) {
                const Shard<V>& shard = array.shards()[i - 1];
                shard.mark_recently_used();
                if (const auto e = shard.last_event_before(LogicalTime{range.start, 0})) {
                    before = e->value;
                    since = e->time.physical;
                }
            }
            if (!before) {
                const auto& first = array.shards().front().first();
                before = first.value;
                since = first.time.physical;
            }
        }

        // Phase 2: one aggregate per display bin, and the bin after the range.
        BinsInRange<V> answer;
        answer.before = *before;
        auto& bins = answer.bins;
        this->collect_bins(range.start, range.end, step, 0, bins);

        // Phase 3: the value the display starts with, and the closing element.
        const auto front = TimeBin<V>::of_value(since - since % step, *before, 0);
        if (bins.empty()) {
            bins.push_back(front);
        } else if (bins.front().time > range.start) {
            bins.insert(bins.begin(), front);
        }
        const PhysicalTime after_last = saturating_add(bins.back().time, step);
        if (after_last < range.end && after_last < limit) {
            bins.push_back(TimeBin<V>::of_value(limit, bins.back().bin.first, 0));
        }
        return answer;
    }
};

extern template class LayerTree<signal_values::Bit>;
extern template class LayerTree<signal_values::Logic>;
extern template class LayerTree<std::int32_t>;
extern template class LayerTree<std::int64_t>;
extern template class LayerTree<double>;

}  // namespace quarrow::simulation::layer_tree
