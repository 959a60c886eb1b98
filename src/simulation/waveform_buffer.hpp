// The store of one tracked signal element, or of one tracked vector signal as a
// whole: the event store (a layer tree or a composite layer tree) plus what the
// waveform clients ask about a signal without reading its events — running
// statistics, the value text at a time, transition and value searches, and the
// array representation of vectors.
//
// A buffer has no lock of its own: every call runs while the caller holds the
// buffer's MeteredMutex (the simulation state owns and names it).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "parkmeter/metered_mutex.hpp"
#include "signal_values/array_representation.hpp"
#include "signal_values/values.hpp"
#include "simulation/buffer_statistics.hpp"
#include "simulation/layer_tree/composite_layer_tree.hpp"
#include "simulation/layer_tree/deferred_decodes.hpp"
#include "simulation/layer_tree/layer_tree.hpp"
#include "simulation/records.hpp"
#include "tavrin/src/from_simulator.hpp"
#include "tavrin/src/time.hpp"

namespace quarrow::simulation {

using signal_values::ArrayRepresentation;
using signal_values::ValueKind;

// One element's changes within an events update, as the composite store takes them.
struct ElementEvents {
    std::uint32_t element = 0;
    std::span<const tavrin::from_simulator::Event> events;
};

// The store and statistics of one scalar element (f64, i32, i64, Logic, Bit).
template <class T>
struct PlainWaveform {
    tavrin::SignalElementId id;
    layer_tree::LayerTree<T> tree;
    TimestampStatistics stats;
    std::optional<NumberLimits<T>> limits;      // numbers only
    std::optional<tavrin::LogicalTime> latest;  // time of the last stored event

    explicit PlainWaveform(tavrin::SignalElementId id_) : id(id_) {}
};

// The store and statistics of one vector signal (BitComposite, LogicComposite).
template <class T>
struct CompositeWaveform {
    std::uint32_t signal = 0;
    std::uint32_t width = 0;
    ArrayRepresentation representation = ArrayRepresentation::Binary;
    layer_tree::CompositeLayerTree<T> tree;
    TimestampStatistics stats;
    std::optional<CompositeLimits> limits;
    std::optional<tavrin::LogicalTime> latest;  // time of the last stored composite event

    CompositeWaveform(std::uint32_t signal_, std::uint32_t width_)
        : signal(signal_), width(width_), tree(width_) {}
};

class WaveformBuffer {
public:
    // Kinds in their declared order (the variant's index is the ValueKind).
    using Storage =
        std::variant<PlainWaveform<double>, PlainWaveform<std::int32_t>, PlainWaveform<std::int64_t>,
                     PlainWaveform<signal_values::Logic>, PlainWaveform<signal_values::Bit>,
                     CompositeWaveform<signal_values::BitComposite>,
                     CompositeWaveform<signal_values::LogicComposite>>;

    // An empty buffer of a scalar kind (F64, I32, I64, Logic, Bit). A
    // composite kind is a programming error (std::invalid_argument).
    static WaveformBuffer plain(ValueKind kind, tavrin::SignalElementId id);
    // An empty buffer of a composite kind (BitComposite, LogicComposite), in
    // the Binary representation. A scalar kind is a programming error.
    static WaveformBuffer composite(ValueKind kind, std::uint32_t signal, std::uint32_t width);

    // Movable into place, not assignable: the layer trees have no move assignment.
    WaveformBuffer(WaveformBuffer&&) noexcept = default;

    ValueKind kind() const noexcept { return static_cast<ValueKind>(storage_.index()); }
    bool is_composite() const noexcept {
        return kind() == ValueKind::BitComposite || kind() == ValueKind::LogicComposite;
    }
    // The element as the waveform clients name it (no element index for a vector).
    FrontendSignalId element() const noexcept;

    // Scalar kinds: stores a batch of one element's changes and updates the
    // statistics; answers the new summary. Changes that go back in time (within
    // the batch or before the last stored change) are dropped with a warning.
    std::optional<SignalInformation> append_events(std::span<const tavrin::from_simulator::Event> events);
    // Composite kinds: stores the changes of this signal's elements of one
    // update (in update order). Entries for elements at or beyond the width and
    // changes that go back in time are dropped with a warning.
    std::optional<SignalInformation> append_composite_events(std::span<const ElementEvents> entries);

    std::optional<SignalInformation> signal_information() const;

    // The display text of the value in effect at (physical, delta); none before
    // the first event. A binning factor lets the store answer from a stored bin
    // (0: none).
    std::optional<std::string> value_text_at(tavrin::PhysicalTime physical, tavrin::Delta delta,
                                             std::uint64_t binning_factor) const;

    // The first event strictly after (physical, delta).
    std::optional<tavrin::LogicalTime> next_event_time_after(tavrin::PhysicalTime physical,
                                                             tavrin::Delta delta) const;
    // The last event strictly before (physical, delta).
    std::optional<tavrin::LogicalTime> previous_event_time_before(tavrin::PhysicalTime physical,
                                                                  tavrin::Delta delta) const;
    // The greatest delta of the events at a physical time; 0 when there are none.
    tavrin::Delta greatest_delta_at(tavrin::PhysicalTime physical) const;

    // The first event with the queried value at a physical time after t
    // (reverse: the last one before t). An unparsable query gives none.
    std::optional<tavrin::LogicalTime> search_value(tavrin::PhysicalTime physical, std::string_view query,
                                                    bool reverse) const;

    // The first event with the queried value from the very start, time 0 included.
    std::optional<tavrin::LogicalTime> search_value_from_start(std::string_view query) const;

    void change_representation(ArrayRepresentation representation);
    // Offloads the shards of a store that was read since the previous trim;
    // compacts the store when it took no events since then (TreeCore::trim).
    void trim();
    // The same as the first step of a pass that leaves its costly work and
    // its frees until the lock is released (layer_tree::TrimPass); the lock
    // is taken again for `finish_trim` when the pass has work.
    void trim(layer_tree::TrimPass& pass);
    void finish_trim(layer_tree::TrimPass& pass) { pass.adopt(); }

    // The running statistics (for diagnostics and tests).
    const TimestampStatistics& statistics() const noexcept;
    // Composite kinds: the representation; Number for scalar kinds.
    ArrayRepresentation representation() const noexcept;

    Storage& storage() noexcept { return storage_; }
    const Storage& storage() const noexcept { return storage_; }

private:
    explicit WaveformBuffer(Storage storage) : storage_(std::move(storage)) {}
    Storage storage_;
};

// The offloaded shards that a read of one buffer needs, decoded while the
// buffer's lock is released (see read_decoding_outside_lock).
class DeferredBufferDecodes {
public:
    explicit DeferredBufferDecodes(std::uint64_t stamp) : stamp_(stamp) {}
    // Under the buffer's lock.
    void arm(const WaveformBuffer& buffer);
    bool disarm(const WaveformBuffer& buffer);  // true when anything is to be decoded
    void install(const WaveformBuffer& buffer);
    // Without it.
    void decode();

private:
    template <class T>
    using D = layer_tree::DeferredDecodes<T>;
    std::uint64_t stamp_;
    std::variant<std::monostate, D<double>, D<std::int32_t>, D<std::int64_t>, D<signal_values::Logic>,
                 D<signal_values::Bit>, D<signal_values::BitComposite>, D<signal_values::LogicComposite>>
        decodes_;
};

// Runs read(const WaveformBuffer&) under the buffer's lock for the tile pass
// of `stamp` (layer_tree::DecodeBudget::next_stamp) without decoding any
// offloaded shard while the lock is held where the budget of decoded events
// has room, so that a read over many offloaded shards does not stall the
// buffer's appends and other readers: a read that needs such shards is
// dropped, they are decoded with the lock released, and the read runs again
// (so `read` must start its answer afresh each time). That second run reads
// the shards that did not fit the budget from lists it reuses, one shard
// after another, and keeps none of them.
template <class Read>
void read_decoding_outside_lock(parkmeter::MeteredMutex<WaveformBuffer>& buffer, std::string_view lock_name,
                                std::chrono::nanoseconds threshold, std::uint64_t stamp, Read&& read) {
    DeferredBufferDecodes decodes(stamp);
    const auto run = [&](const WaveformBuffer& b) {
        try {
            read(b);
        } catch (...) {
            (void)decodes.disarm(b);
            throw;
        }
        return decodes.disarm(b);
    };
    {
        auto guard = buffer.lock_with_threshold(lock_name, threshold);
        decodes.arm(*guard);
        if (!run(*guard)) return;
    }
    decodes.decode();
    auto guard = buffer.lock_with_threshold(lock_name, threshold);
    decodes.install(*guard);
    (void)run(*guard);
}

}  // namespace quarrow::simulation
