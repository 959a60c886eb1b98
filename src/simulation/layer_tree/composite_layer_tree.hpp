// CompositeLayerTree: the store of one vector signal whose elements are bits
// or std_ulogic values, kept as a single signal of type BitComposite or
// LogicComposite. The simulator reports each element on its own; the tree
// keeps every element's current value, merges a batch's element changes into
// composite values in time order and stores those like a LayerTree does.
//
// The composite value is kept up to date incrementally (its bits, how many
// elements are still without a value, how many are unknown), so merging costs
// a few operations per element event whatever the width. Element 0 is the
// most significant bit; of vectors wider than 64 elements the value keeps the
// last 64 elements' bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

#include "simulation/layer_tree/layer_tree.hpp"

namespace quarrow::simulation::layer_tree {

// The events of one element in one batch, for callers without a simulator
// record at hand (the simulator's own SignalEvents record works as well).
template <class E>
struct ElementEvents {
    std::uint32_t element = 0;
    std::span<const E> events;
};

namespace detail {

template <class R>
std::uint32_t record_element(const R& r) {
    if constexpr (requires { r.element_id.element; }) {
        return r.element_id.element;
    } else {
        return r.element;
    }
}

template <class R>
auto record_events(const R& r) {
    using E = std::ranges::range_value_t<decltype(r.events)>;
    return std::span<const E>(std::ranges::data(r.events), std::ranges::size(r.events));
}

template <class R>
using RecordEvent = std::ranges::range_value_t<decltype(std::declval<const R&>().events)>;

inline constexpr const char* kCompositeLogTarget = "quarrow::simulation::layer_tree::composite_layer_tree";

}  // namespace detail

template <signal_values::CompositeValue V>
class CompositeLayerTree : public detail::TreeCore<V> {
    using Core = detail::TreeCore<V>;
    static constexpr bool kLogic = std::is_same_v<V, signal_values::LogicComposite>;
    static constexpr std::uint8_t kAbsent = 0xFF;

public:
    explicit CompositeLayerTree(std::uint32_t width)
        : width_(width), element_values_(width, kAbsent), absent_(width) {}
    CompositeLayerTree(CompositeLayerTree&&) noexcept = default;

    std::uint32_t width() const noexcept { return width_; }

    // Bytes the tree holds, by allocated capacity: as LayerTree::memory_bytes,
    // and the elements' current values.
    std::size_t memory_bytes() const {
        return sizeof(*this) + this->heap_bytes() + element_values_.capacity() +
               slots_.capacity() * sizeof(std::uint32_t);
    }
    // An element's current value (a bit, or a Logic index); none before its first event.
    std::optional<std::uint8_t> element_value(std::uint32_t element) const noexcept {
        if (element >= width_ || element_values_[element] == kAbsent) return std::nullopt;
        return element_values_[element];
    }

    // Merges one batch's element records (each with `element_id.element` or
    // `element`, and `events`) and stores the composite events it makes, which
    // it also returns in time order. Until every element has had a value,
    // nothing is stored. Records for elements at or beyond the width, and
    // element events that go back in time, are dropped with a warning.
    template <class R>
    std::vector<Event<V>> push(std::span<const R> records) {
        using E = detail::RecordEvent<R>;
        struct Active {
            std::uint32_t element;
            std::span<const E> events;
            std::size_t next = 0;
        };
        std::vector<Active> active;
        active.reserve(records.size());
        slots_.resize(width_, 0);
        std::size_t out_of_range = 0;
        for (const R& r : records) {
            const std::uint32_t element = detail::record_element(r);
            if (element >= width_) {
                ++out_of_range;
                continue;
            }
            const auto events = detail::record_events(r);
            if (slots_[element] != 0) {
                active[slots_[element] - 1].events = events;  // a later record replaces an earlier one
            } else {
                active.push_back(Active{element, events});
                slots_[element] = static_cast<std::uint32_t>(active.size());
            }
        }
        for (const Active& a : active) slots_[a.element] = 0;
        if (out_of_range > 0) {
            QLOG_WARN(detail::kCompositeLogTarget, "Dropped events of elements beyond the vector's width",
                      log::f("dropped_records", out_of_range), log::f("width", width_));
        }

        // Element events that go back in time are never stored.
        std::vector<std::vector<E>> kept;
        std::size_t dropped = 0;
        for (Active& a : active) {
            if (detail::forward_in_time(a.events, this->latest_)) continue;
            std::size_t d = 0;
            kept.push_back(detail::keep_forward_in_time(a.events, this->latest_, d));
            a.events = std::span<const E>(kept.back());
            dropped += d;
        }
        if (dropped > 0) {
            QLOG_WARN(detail::kCompositeLogTarget, "Dropped events that go back in time",
                      log::f("dropped", dropped), log::f("width", width_));
        }

        // Waiting rule: an element without a value and without events in this
        // batch holds the whole batch back; the others only take their values.
        std::uint64_t gaining = 0;
        for (const Active& a : active) {
            if (!a.events.empty() && element_values_[a.element] == kAbsent) ++gaining;
        }
        if (absent_ > gaining) {
            for (const Active& a : active) {
                if (!a.events.empty())
                    set_element(a.element, signal_values::event_value<Raw>(a.events.back()));
            }
            return {};
        }

        std::size_t total = 0;
        for (const Active& a : active) total += a.events.size();
        std::vector<Event<V>> answer;
        answer.reserve(total);
        for (;;) {
            std::optional<LogicalTime> t;
            for (const Active& a : active) {
                if (a.next < a.events.size()) {
                    const LogicalTime at = LogicalTime(a.events[a.next].time);
                    if (!t || at < *t) t = at;
                }
            }
            if (!t) break;
            for (Active& a : active) {
                if (a.next < a.events.size() && LogicalTime(a.events[a.next].time) == *t) {
                    set_element(a.element, signal_values::event_value<Raw>(a.events[a.next]));
                    ++a.next;
                }
            }
            if (absent_ == 0) answer.push_back(Event<V>{*t, composite()});
        }
        if (answer.empty()) return answer;
        this->store(std::span<const Event<V>>(answer), width_);
        return answer;
    }
    template <class R>
    std::vector<Event<V>> push(const std::vector<R>& records) {
        return push(std::span<const R>(records));
    }
    // As push(records); the width must be the one the tree was made with.
    template <class R>
    std::vector<Event<V>> push(std::span<const R> records, std::uint32_t width) {
        if (width != width_) {
            QLOG_WARN(detail::kCompositeLogTarget, "Pushed width differs from the tree's width",
                      log::f("width", width), log::f("tree_width", width_));
        }
        return push(records);
    }

    // The value in effect just before (physical, delta) at the resolution of
    // step, with the physical time it dates from; from the layer for step
    // where it stores the preceding bin and physical starts a layer bin, else
    // from the shards. Before the first event it answers the first event.
    std::optional<std::pair<PhysicalTime, V>> bin_at(PhysicalTime physical, tavrin::Delta delta,
                                                     std::uint64_t step) const {
        if (const auto k = Core::layer_for_binning_factor(step)) {
            const auto& layer = this->layers_[*k];
            const std::uint64_t f = layer.factor();
            if (physical >= f && physical % f == 0 && !layer.bins().empty()) {
                if (const auto* bin = layer.bins().find(physical / f - 1)) {
                    return std::pair{(physical / f - 1) * f, bin->last};
                }
            }
        }
        const auto& array = this->array_;
        array.mark_accessed();
        if (array.empty()) return std::nullopt;
        const LogicalTime at{physical, delta};
        const auto& shards = array.shards();
        const auto it = std::partition_point(shards.begin(), shards.end(),
                                             [&](const Shard<V>& s) { return s.first().time < at; });
        if (it != shards.begin()) {
            const Shard<V>& shard = *std::prev(it);
            shard.mark_recently_used();
            if (const auto e = shard.last_event_before(at)) return std::pair{e->time.physical, e->value};
        }
        const auto& first = shards.front().first();
        return std::pair{first.time.physical, first.value};
    }

    // One aggregate per display bin of `step` in [range.start, range.end),
    // then the display bin after the range or the next event after it. Empty
    // for a zero step.
    std::vector<TimeBin<V>> bins_in_range(TimeRange range, std::uint64_t step, std::uint32_t width) const {
        std::vector<TimeBin<V>> out;
        if (step == 0) return out;
        this->collect_bins(range.start, range.end, step, width, out);
        return out;
    }

private:
    // What an element's event carries: a bit or a Logic index.
    using Raw = std::conditional_t<kLogic, signal_values::Logic, signal_values::Bit>;

    static std::uint8_t raw_byte(Raw v) noexcept {
        if constexpr (kLogic)
            return v.index;
        else
            return v.value;
    }
    static bool unknown(std::uint8_t v) noexcept {
        if constexpr (kLogic)
            return !signal_values::Logic{v}.is_known();
        else
            return false;
    }
    static std::uint64_t bit_of(std::uint8_t v) noexcept {
        if constexpr (kLogic)
            return signal_values::Logic{v}.bit();
        else
            return v & 1u;
    }

    void set_element(std::uint32_t element, Raw value) noexcept {
        const std::uint8_t v = raw_byte(value);
        std::uint8_t& slot = element_values_[element];
        if (slot == kAbsent)
            --absent_;
        else if (unknown(slot))
            --unknown_;
        slot = v;
        if (unknown(v)) ++unknown_;
        const std::uint32_t position = width_ - 1 - element;  // element 0 is the most significant
        if (position < 64) {
            const std::uint64_t mask = std::uint64_t{1} << position;
            bits_ = (bits_ & ~mask) | (bit_of(v) << position);
        }
    }

    V composite() const noexcept {
        if constexpr (kLogic) {
            return unknown_ > 0 ? signal_values::LogicComposite::Unknown()
                                : signal_values::LogicComposite::Known(bits_);
        } else {
            return signal_values::BitComposite{bits_};
        }
    }

    std::uint32_t width_;
    std::vector<std::uint8_t> element_values_;
    std::uint64_t absent_;       // elements without a value yet
    std::uint64_t unknown_ = 0;  // elements holding U, X, Z, W or -
    std::uint64_t bits_ = 0;
    std::vector<std::uint32_t> slots_;  // scratch: record position + 1 per element, all 0 between pushes
};

extern template class CompositeLayerTree<signal_values::BitComposite>;
extern template class CompositeLayerTree<signal_values::LogicComposite>;

}  // namespace quarrow::simulation::layer_tree
