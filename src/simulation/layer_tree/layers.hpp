// Layers: one signal element's value changes summarised at one time
// resolution. The physical time axis is cut into bins of `factor`
// femtoseconds; a bin that received at least `min_count` events is stored as
// a LayerBin, sparser bins are read from the raw events instead. Every tree
// keeps seventeen layers, factors 10^2 .. 10^18.
//
// Stored bins are kept as two sorted, append-only arrays (bin indexes and
// bins): events only move forward in time, so a bin is always appended or
// replaces the last one. That makes the per-event work a compare and a fold,
// costs no allocation per event, and lets a range query walk exactly the
// stored bins it covers.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "signal_values/aggregates.hpp"
#include "signal_values/values.hpp"
#include "tavrin/src/time.hpp"

namespace quarrow::simulation::layer_tree {

using signal_values::LayerBin;
using tavrin::LogicalTime;
using tavrin::PhysicalTime;

inline constexpr std::size_t LAYER_COUNT = 17;

inline constexpr std::array<std::uint64_t, LAYER_COUNT> BINNING_FACTORS = {
    100ull,
    1'000ull,
    10'000ull,
    100'000ull,
    1'000'000ull,
    10'000'000ull,
    100'000'000ull,
    1'000'000'000ull,
    10'000'000'000ull,
    100'000'000'000ull,
    1'000'000'000'000ull,
    10'000'000'000'000ull,
    100'000'000'000'000ull,
    1'000'000'000'000'000ull,
    10'000'000'000'000'000ull,
    100'000'000'000'000'000ull,
    1'000'000'000'000'000'000ull,
};

// Events a bin needs before its layer stores it: fine layers only keep bins
// dense enough to be worth it, coarse layers keep every bin with an event.
inline constexpr std::array<std::uint64_t, LAYER_COUNT> MIN_BIN_EVENTS = {
    100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 1, 1, 1, 1, 1, 1,
};

// a + b, or the largest time when that does not fit.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// A layer number, always in 0..16 once made.
class LayerIndex {
public:
    static Result<LayerIndex> create(std::size_t k) {
        if (k > 65535) return fail("out of range integral type conversion attempted");
        if (k >= LAYER_COUNT) return failf("layer index {} out of bounds", k);
        return LayerIndex(static_cast<std::uint16_t>(k));
    }
    constexpr std::uint16_t value() const noexcept { return value_; }

private:
    constexpr explicit LayerIndex(std::uint16_t v) : value_(v) {}
    std::uint16_t value_;
};

// The stored bins of a layer, ordered by bin index.
template <signal_values::SignalValue V>
class StoredBins {
public:
    bool empty() const noexcept { return indexes_.empty(); }
    std::size_t size() const noexcept { return indexes_.size(); }
    std::uint64_t index_at(std::size_t position) const noexcept { return indexes_[position]; }
    const LayerBin<V>& bin_at(std::size_t position) const noexcept { return bins_[position]; }

    // The bin stored under a bin index, or null.
    const LayerBin<V>* find(std::uint64_t index) const noexcept {
        const std::size_t at = lower_bound(index, 0);
        return (at < indexes_.size() && indexes_[at] == index) ? &bins_[at] : nullptr;
    }
    bool contains(std::uint64_t index) const noexcept { return find(index) != nullptr; }

    // The first position whose index is >= index, searched from `from` on
    // by galloping, so that walking a range bin by bin costs little.
    std::size_t lower_bound(std::uint64_t index, std::size_t from) const noexcept {
        const std::size_t n = indexes_.size();
        // The hint is usable only when every index before it is below `index`.
        if (from > n || (from > 0 && indexes_[from - 1] >= index)) from = 0;
        std::size_t lo = from;  // every position before lo holds an index below `index`
        std::size_t hi = from;
        std::size_t step = 1;
        while (hi < n && indexes_[hi] < index) {
            lo = hi + 1;
            hi = lo + step;
            step *= 2;
        }
        hi = std::min(hi, n);
        const auto begin = indexes_.begin();
        return static_cast<std::size_t>(std::lower_bound(begin + static_cast<std::ptrdiff_t>(lo),
                                                         begin + static_cast<std::ptrdiff_t>(hi), index) -
                                        begin);
    }

    // Inserts a bin, replacing one stored under the same index.
    void put(std::uint64_t index, const LayerBin<V>& bin) {
        if (indexes_.empty() || indexes_.back() < index) {
            indexes_.push_back(index);
            bins_.push_back(bin);
        } else if (indexes_.back() == index) {
            bins_.back() = bin;
        } else {
            // Callers only move forward in time; kept correct all the same.
            const std::size_t at = lower_bound(index, 0);
            if (indexes_[at] == index) {
                bins_[at] = bin;
            } else {
                indexes_.insert(indexes_.begin() + static_cast<std::ptrdiff_t>(at), index);
                bins_.insert(bins_.begin() + static_cast<std::ptrdiff_t>(at), bin);
            }
        }
    }

    std::size_t memory_bytes() const noexcept {
        return indexes_.capacity() * sizeof(std::uint64_t) + bins_.capacity() * sizeof(LayerBin<V>);
    }
    // Gives back the room that growth left beyond the stored bins.
    void shrink_to_fit() {
        indexes_.shrink_to_fit();
        bins_.shrink_to_fit();
    }

private:
    std::vector<std::uint64_t> indexes_;
    std::vector<LayerBin<V>> bins_;
};

// The bin that the latest events fell into and that may still grow.
template <signal_values::SignalValue V>
struct OpenBin {
    std::uint64_t index = 0;
    std::uint64_t count = 0;
    PhysicalTime last_time = 0;  // inclusive end: bins near 2^64 fs end there instead of wrapping
    LayerBin<V> bin{};

    // Exclusive end, saturated at the largest time.
    PhysicalTime end() const noexcept { return saturating_add(last_time, 1); }
};

template <signal_values::SignalValue V>
class Layer {
public:
    explicit Layer(LayerIndex k)
        : factor_(BINNING_FACTORS[k.value()]), min_count_(MIN_BIN_EVENTS[k.value()]) {}
    // A layer of any positive factor (a zero factor is taken as 1).
    Layer(std::uint64_t factor, std::uint64_t min_count)
        : factor_(factor == 0 ? 1 : factor), min_count_(min_count) {}

    std::uint64_t factor() const noexcept { return factor_; }
    std::uint64_t min_count() const noexcept { return min_count_; }
    const StoredBins<V>& bins() const noexcept { return bins_; }
    const std::optional<OpenBin<V>>& open() const noexcept { return open_; }

    // Folds a time-ordered batch into the layer. The width gives the
    // composite types their signed view; the other types ignore it.
    template <class E>
    void push(std::span<const E> events, std::uint32_t width) {
        std::size_t i = 0;
        if (!open_) {
            if (events.empty()) return;
            open_ = open_at(LogicalTime(events[0].time).physical, signal_values::event_value<V>(events[0]),
                            width);
            i = 1;
        }
        OpenBin<V> o = *open_;
        const std::size_t n = events.size();
        for (; i < n; ++i) {
            const PhysicalTime p = LogicalTime(events[i].time).physical;
            const V v = signal_values::event_value<V>(events[i]);
            if (p <= o.last_time) {
                o.bin.fold(v, width);
                ++o.count;
            } else {
                if (o.count >= min_count_) bins_.put(o.index, o.bin);
                o = open_at(p, v, width);
            }
        }
        if (o.count >= min_count_) bins_.put(o.index, o.bin);
        *open_ = o;
    }

    // The aggregate of the events in [from, to) rounded down to whole bins:
    // stored bins where there are some, the raw events of the array for the
    // runs of bins in between. `array` needs value_limits(start, end, width)
    // (a ShardedArray, or a cursor over one; it is asked in time order).
    // `hint` (optional) carries the stored-bin position from one call to the
    // next when a caller walks a range display bin by display bin.
    //
    // A range that ends at the largest time reaches to the end of time,
    // including the last bin, which is cut short there (its end would not fit).
    template <class Array>
    std::optional<LayerBin<V>> bin_of_range(Array&& array, PhysicalTime from, PhysicalTime to,
                                            std::uint32_t width, std::size_t* hint = nullptr) const {
        constexpr PhysicalTime kEndOfTime = std::numeric_limits<PhysicalTime>::max();
        const std::uint64_t i0 = from / factor_;
        const std::uint64_t i1 = to == kEndOfTime ? to / factor_ + 1 : to / factor_;
        if (i0 >= i1) return std::nullopt;
        // The start time of a bin index, or the end of time for the index past the last bin.
        const auto start_of = [&](std::uint64_t i) {
            return i > kEndOfTime / factor_ ? kEndOfTime : i * factor_;
        };
        if (bins_.empty()) return array.value_limits(start_of(i0), start_of(i1), width);

        std::optional<LayerBin<V>> result;
        std::uint64_t cursor = i0;  // first bin index not yet covered
        std::size_t at = bins_.lower_bound(i0, hint ? *hint : 0);
        for (; at < bins_.size() && bins_.index_at(at) < i1; ++at) {
            const std::uint64_t index = bins_.index_at(at);
            if (cursor < index) {
                signal_values::merge_into(result,
                                          array.value_limits(start_of(cursor), start_of(index), width));
            }
            signal_values::merge_into(result, std::optional<LayerBin<V>>(bins_.bin_at(at)));
            cursor = index + 1;
        }
        if (hint) *hint = at;
        if (cursor < i1) {
            signal_values::merge_into(result, array.value_limits(start_of(cursor), start_of(i1), width));
        }
        return result;
    }

    std::size_t memory_bytes() const noexcept { return bins_.memory_bytes(); }
    void shrink_to_fit() { bins_.shrink_to_fit(); }

private:
    template <signal_values::SignalValue>
    friend class Layers;

    OpenBin<V> open_at(PhysicalTime p, V v, std::uint32_t width) const noexcept {
        return open_at_index(p / factor_, v, width);
    }
    OpenBin<V> open_at_index(std::uint64_t index, V v, std::uint32_t width) const noexcept {
        OpenBin<V> o;
        o.index = index;
        o.count = 1;
        o.last_time = saturating_add(o.index * factor_, factor_ - 1);
        o.bin = LayerBin<V>::start(v, width);
        return o;
    }

    std::uint64_t factor_;
    std::uint64_t min_count_;
    StoredBins<V> bins_;
    std::optional<OpenBin<V>> open_;
};

// The seventeen layers of a tree.
template <signal_values::SignalValue V>
class Layers {
public:
    // The seventeen layers live in one block of their own: a tree is held
    // inside a buffer type sized for its largest kind, and keeping every
    // kind's layers inline would make each small buffer as large as the largest.
    Layers() : layers_(std::make_unique<Array>(make())) {}

    Layer<V>& operator[](std::size_t k) noexcept { return (*layers_)[k]; }
    const Layer<V>& operator[](std::size_t k) const noexcept { return (*layers_)[k]; }
    static constexpr std::size_t size() noexcept { return LAYER_COUNT; }

    // Folds a time-ordered batch into every layer: the same as Layer::push on
    // each, with the open bins in one small array and the bin index of every
    // layer that opens a new bin taken from the finer layer's index by a
    // division by ten (factors are powers of ten). An event is folded into the
    // finest layer only; a coarser layer takes the finer layer's bins as they
    // end (floats excepted, see below).
    template <class E>
    void push(std::span<const E> events, std::uint32_t width) {
        static_assert(
            [] {
                for (std::size_t k = 1; k < LAYER_COUNT; ++k)
                    if (BINNING_FACTORS[k] != BINNING_FACTORS[k - 1] * 10) return false;
                return BINNING_FACTORS[0] == 100;
            }(),
            "layer k's bin index is layer k-1's divided by ten");
        const std::size_t n = events.size();
        if (n == 0) {
            // The stored state already holds every open bin with enough events.
            return;
        }
        if constexpr (std::is_floating_point_v<V>) {
            // A bin that holds a NaN keeps NaN limits that a merge would not
            // give on: floats fold every event into every layer.
            push_each(events, width);
        } else {
            push_nested(events, width);
        }
    }

private:
    // The open bins as stored, or, before the first event, each layer's bin of
    // the batch's first event. Answers the index of the first event to fold.
    template <class E>
    std::size_t load_open(std::span<const E> events, std::uint32_t width,
                          std::array<OpenBin<V>, LAYER_COUNT>& open) const {
        if ((*this)[0].open_) {
            for (std::size_t k = 0; k < LAYER_COUNT; ++k) open[k] = *(*this)[k].open_;
            return 0;
        }
        const PhysicalTime p = LogicalTime(events[0].time).physical;
        const V v = signal_values::event_value<V>(events[0]);
        std::uint64_t index = p / 100;
        for (std::size_t k = 0; k < LAYER_COUNT; ++k) {
            if (k > 0) index /= 10;
            open[k] = (*this)[k].open_at_index(index, v, width);
        }
        return 1;
    }

    template <class E>
    void push_each(std::span<const E> events, std::uint32_t width) {
        const std::size_t n = events.size();
        std::array<OpenBin<V>, LAYER_COUNT> open;
        std::size_t i = load_open(events, width, open);
        for (; i < n; ++i) {
            const PhysicalTime p = LogicalTime(events[i].time).physical;
            const V v = signal_values::event_value<V>(events[i]);
            std::uint64_t index = p / 100;  // of layer `indexed`
            std::size_t indexed = 0;
            for (std::size_t k = 0; k < LAYER_COUNT; ++k) {
                OpenBin<V>& o = open[k];
                if (p <= o.last_time) {
                    o.bin.fold(v, width);
                    ++o.count;
                    continue;
                }
                Layer<V>& layer = (*this)[k];
                if (o.count >= layer.min_count_) layer.bins_.put(o.index, o.bin);
                for (; indexed < k; ++indexed) index /= 10;
                o = layer.open_at_index(index, v, width);
            }
        }
        for (std::size_t k = 0; k < LAYER_COUNT; ++k) {
            Layer<V>& layer = (*this)[k];
            if (open[k].count >= layer.min_count_) layer.bins_.put(open[k].index, open[k].bin);
            layer.open_ = open[k];
        }
    }

    // Each event is folded into layer 0's open bin only. When a bin ends, it
    // is complete and is merged into the open bin of the layer above, whose
    // bin holds it (the bins nest); only the layers whose bins end as well go
    // on upwards. Merging equals folding the bin's events one by one (limits,
    // masks and flags merge idempotently, `last` is the later bin's, `first`
    // the earlier one's), so a bin merged twice is only counted once:
    // included[k] is how many of open[k]'s events open[k + 1] already holds.
    template <class E>
    void push_nested(std::span<const E> events, std::uint32_t width) {
        const std::size_t n = events.size();
        std::array<OpenBin<V>, LAYER_COUNT> open;
        std::size_t i = load_open(events, width, open);
        // The open bins start complete: each holds all of the one below.
        std::array<std::uint64_t, LAYER_COUNT> included{};
        for (std::size_t k = 0; k < LAYER_COUNT; ++k) included[k] = open[k].count;
        for (; i < n; ++i) {
            const PhysicalTime p = LogicalTime(events[i].time).physical;
            const V v = signal_values::event_value<V>(events[i]);
            if (p <= open[0].last_time) {
                open[0].bin.fold(v, width);
                ++open[0].count;
                continue;
            }
            std::uint64_t index = p / 100;  // of layer k
            for (std::size_t k = 0;; ++k) {
                Layer<V>& layer = (*this)[k];
                OpenBin<V>& o = open[k];  // complete: the layer below was merged into it
                if (o.count >= layer.min_count_) layer.bins_.put(o.index, o.bin);
                bool above_goes_on = true;
                if (k + 1 < LAYER_COUNT) {
                    OpenBin<V>& above = open[k + 1];
                    // Sparse events end several layers' bins at once, each
                    // holding just the event that opened it and the bin
                    // above: nothing to merge then.
                    if (o.count != included[k]) {
                        above.bin.merge(o.bin);
                        above.count += o.count - included[k];
                    }
                    above_goes_on = p <= above.last_time;
                }
                o = layer.open_at_index(index, v, width);
                // A bin reopened below a reopened bin starts with the same event.
                included[k] = above_goes_on ? 0 : 1;
                if (above_goes_on) break;
                index /= 10;
            }
        }
        // Complete every open bin from the bottom up, then store it.
        for (std::size_t k = 0; k + 1 < LAYER_COUNT; ++k) {
            open[k + 1].bin.merge(open[k].bin);
            open[k + 1].count += open[k].count - included[k];
        }
        for (std::size_t k = 0; k < LAYER_COUNT; ++k) {
            Layer<V>& layer = (*this)[k];
            if (open[k].count >= layer.min_count_) layer.bins_.put(open[k].index, open[k].bin);
            layer.open_ = open[k];
        }
    }

public:
    // The coarsest layer whose factor divides b; none when b is not a
    // multiple of 100. b = 0 gives the coarsest layer.
    static std::optional<std::size_t> layer_for_binning_factor(std::uint64_t b) noexcept {
        for (std::size_t k = LAYER_COUNT; k-- > 0;) {
            if (b % BINNING_FACTORS[k] == 0) return k;
        }
        return std::nullopt;
    }

    // Heap bytes of the layers and their stored bins, by capacity.
    std::size_t memory_bytes() const noexcept {
        std::size_t total = sizeof(Array);
        for (const auto& layer : *layers_) total += layer.memory_bytes();
        return total;
    }
    void shrink_to_fit() {
        for (auto& layer : *layers_) layer.shrink_to_fit();
    }

private:
    using Array = std::array<Layer<V>, LAYER_COUNT>;

    static std::array<Layer<V>, LAYER_COUNT> make() {
        return make_impl(std::make_index_sequence<LAYER_COUNT>{});
    }
    template <std::size_t... K>
    static std::array<Layer<V>, LAYER_COUNT> make_impl(std::index_sequence<K...>) {
        return {Layer<V>(index_or_die(K))...};
    }
    static LayerIndex index_or_die(std::size_t k) {
        auto index = LayerIndex::create(k);
        if (!index) throw ErrorException(index.error());
        return *index;
    }

    std::unique_ptr<Array> layers_;
};

}  // namespace quarrow::simulation::layer_tree
