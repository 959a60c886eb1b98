/*
 * Keeps the event store of one scalar signal element or one vector signal, with its running
 * statistics and value limits, and answers the waveform clients' questions about it.
 * WaveformBuffer holds a variant of PlainWaveform or CompositeWaveform, and each public method
 * dispatches with std::visit to the per-kind helpers in the anonymous namespace. Appends first
 * filter out changes that go back in time against the buffer's `latest`, then push the rest into
 * the tree and fold them into stats and limits. Transition and value searches walk the tree's
 * sharded array. DeferredBufferDecodes must be armed for a buffer before it is disarmed, installed
 * or decoded.
 */
#include "simulation/waveform_buffer.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "telemetry/log.hpp"

namespace quarrow::simulation {

namespace {

using tavrin::LogicalTime;
using tavrin::from_simulator::Event;

constexpr std::string_view kTarget = "quarrow::simulation::waveform_buffer";
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

template <class T>
constexpr bool kIsNumber = std::is_arithmetic_v<T>;

// --- the three number forms of value limits --------------------------------

NumericValueJavascript as_number(double v) { return NumericValueJavascript::number(v); }
// The integer form keeps i64 limits exact instead of rounding them through double.
NumericValueJavascript as_integer(std::int64_t v) { return NumericValueJavascript::integer(v); }
// Below 2^63 the signed form, above it the unsigned one (the digits are the same).
NumericValueJavascript as_unsigned(std::uint64_t v) {
    // For example, 2^63 - 1 still fits the signed form, while 2^63 takes the unsigned form.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return NumericValueJavascript::integer(static_cast<std::int64_t>(v));
    return NumericValueJavascript::unsigned_integer(v);
}

// --- time order of incoming changes --------------------------------------------

// The changes that keep time order: each at or after the previous kept one
// and after the last stored one. Returns the batch itself when nothing goes
// back in time, otherwise the kept changes copied into `kept`.
std::span<const Event> in_time_order(std::span<const Event> events, const std::optional<LogicalTime>& latest,
                                     std::vector<Event>& kept, std::size_t& dropped) {
    // A change at exactly the floor time is kept, so several changes at one logical time all
    // survive. With no stored change yet, the floor starts at a default-constructed LogicalTime.
    dropped = 0;
    LogicalTime floor = latest.value_or(LogicalTime{});
    std::size_t i = 0;
    for (; i < events.size(); ++i) {
        // The fast path scans for the first change that goes back in time and copies nothing until
        // one is found.
        if (events[i].time < floor) break;
        floor = events[i].time;
    }
    // When every change is in order, the caller's span is answered as it is and `kept` stays
    // untouched.
    if (i == events.size()) return events;
    // All changes before the first backward one are already known to be in order, so they are
    // copied in one step. The loop below then resumes at that backward change.
    kept.assign(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(i));
    for (; i < events.size(); ++i) {
        // The floor only rises on kept changes. For the times 5, 3, 4, 6 after a stored 4, the
        // changes 5 and 6 are kept and 3 and 4 are dropped, because 4 is below the floor of 5.
        if (events[i].time < floor) {
            ++dropped;
            continue;
        }
        floor = events[i].time;
        kept.push_back(events[i]);
    }
    return kept;
}

// --- shard walks -------------------------------------------------------------------

template <class T>
std::optional<LogicalTime> next_after(const layer_tree::ShardedArray<T>& array, LogicalTime t) {
    // Marks the array as read, which trim() uses to decide what to offload.
    array.mark_accessed();
    const auto& shards = array.shards();
    // Shards are in time order: the first whose last event lies after t holds the answer.
    auto it = std::partition_point(shards.begin(), shards.end(),
                                   [&](const layer_tree::Shard<T>& s) { return !(t < s.last().time); });
    // When every shard ends at or before t, there is no later event. For example, with shards
    // ending at 10 and 20 and t = 20, the answer is none.
    if (it == shards.end()) return std::nullopt;
    return it->next_event_time_after(t);
}

template <class T>
std::optional<LogicalTime> previous_before(const layer_tree::ShardedArray<T>& array, LogicalTime t) {
    array.mark_accessed();
    const auto& shards = array.shards();
    // The last shard whose first event lies before t holds the answer.
    auto it = std::partition_point(shards.begin(), shards.end(),
                                   [&](const layer_tree::Shard<T>& s) { return s.first().time < t; });
    // When no shard starts before t, there is no earlier event.
    if (it == shards.begin()) return std::nullopt;
    return std::prev(it)->last_event_time_before(t);
}

template <class T>
tavrin::Delta greatest_delta(const layer_tree::ShardedArray<T>& array, tavrin::PhysicalTime p) {
    // A linear walk over the shards in time order. It stops with 0 at the first shard that starts
    // after p, and only the shard covering p is marked as accessed.
    for (const auto& s : array.shards()) {
        if (s.first().time.physical > p) return 0;
        if (p <= s.last().time.physical) {
            array.mark_accessed();
            return s.greatest_delta_at_physical_time(p).value_or(0);
        }
    }
    return 0;
}

template <class T>
std::optional<LogicalTime> search(const layer_tree::ShardedArray<T>& array, const T& value,
                                  tavrin::PhysicalTime p, bool reverse) {
    // A forward search starts from the greatest delta at p, and a reverse search starts from delta
    // 0 at p. This places the starting point at the late or early edge of physical time p.
    const auto found = reverse ? array.find_previous_with_value(value, LogicalTime{p, 0})
                               : array.find_next_with_value(value, LogicalTime{p, kMaxU64});
    if (!found) return std::nullopt;
    return found->time;
}

// --- per kind -------------------------------------------------------------------------

template <class T>
std::optional<SignalInformation> information(const PlainWaveform<T>& w) {
    // With no event stored yet, there is nothing to summarize.
    if (!w.stats.first_timestamp || !w.stats.latest_timestamp) return std::nullopt;
    SignalInformation info;
    info.element = FrontendSignalId{w.id.signal, w.id.element};
    // Non-arithmetic kinds (values that are not numbers) report no value limits. Arithmetic kinds
    // must already have limits, or the summary is withheld.
    if constexpr (kIsNumber<T>) {
        if (!w.limits) return std::nullopt;
        if constexpr (std::is_same_v<T, std::int64_t>) {
            info.value_limits = MinMax{as_integer(w.limits->min), as_integer(w.limits->max)};
        } else {
            // Types other than i64 are reported in the floating-point form.
            info.value_limits = MinMax{as_number(static_cast<double>(w.limits->min)),
                                       as_number(static_cast<double>(w.limits->max))};
        }
    }
    info.first_timestamp = *w.stats.first_timestamp;
    info.latest_timestamp = *w.stats.latest_timestamp;
    info.number_tracked_values = w.stats.count;
    return info;
}

template <class T>
std::optional<SignalInformation> information(const CompositeWaveform<T>& w) {
    if (!w.stats.first_timestamp || !w.stats.latest_timestamp) return std::nullopt;
    SignalInformation info;
    info.element = FrontendSignalId{w.signal, std::nullopt};
    // The limits follow the current representation. Binary reports none, so changing the
    // representation changes later summaries without touching the stored limits.
    if (w.limits) {
        switch (w.representation) {
            case ArrayRepresentation::Binary:
                break;
            case ArrayRepresentation::Signed:
                info.value_limits =
                    MinMax{as_integer(w.limits->signed_min), as_integer(w.limits->signed_max)};
                break;
            case ArrayRepresentation::Unsigned:
                info.value_limits =
                    MinMax{as_unsigned(w.limits->unsigned_min), as_unsigned(w.limits->unsigned_max)};
                break;
        }
    }
    info.first_timestamp = *w.stats.first_timestamp;
    info.latest_timestamp = *w.stats.latest_timestamp;
    info.number_tracked_values = w.stats.count;
    return info;
}

template <class T>
void append_plain(PlainWaveform<T>& w, std::span<const Event> events) {
    std::vector<Event> kept;
    std::size_t dropped = 0;
    // `batch` may point into `kept`, so `kept` must outlive every use of `batch` below.
    const auto batch = in_time_order(events, w.latest, kept, dropped);
    if (dropped > 0) {
        QLOG_WARN(kTarget, "Dropped events that go back in time",
                  log::f("signal_element_id", tavrin::signal_element_id_debug(w.id)),
                  log::f("dropped", dropped), log::f("kept", batch.size()));
    }
    // When every change was dropped, the tree, limits, stats and `latest` are left untouched.
    if (batch.empty()) return;
    w.tree.push(batch);
    if constexpr (kIsNumber<T>) {
        // The first limits are seeded from a value of the batch, so that min and max never start
        // from an arbitrary value. Adding all values afterwards includes that seed value again,
        // which does not change min or max.
        if (!w.limits) w.limits = NumberLimits<T>::start(signal_values::event_value<T>(batch.back()));
        for (const Event& e : batch) w.limits->add(signal_values::event_value<T>(e));
    }
    w.stats.add_batch(batch.front().time.physical, batch.back().time.physical, batch.size());
    // This becomes the floor that the next batch is filtered against.
    w.latest = batch.back().time;
}

template <class T>
void append_composite(CompositeWaveform<T>& w, std::span<const ElementEvents> entries) {
    // Each element's changes are checked against the last stored composite
    // change: the store merges them by time and must never go back.
    // Reserved up front: `accepted` points into these lists.
    std::vector<std::vector<Event>> kept_lists;
    kept_lists.reserve(entries.size());
    std::vector<ElementEvents> accepted;
    accepted.reserve(entries.size());
    std::size_t out_of_range = 0;
    std::size_t dropped = 0;
    for (const ElementEvents& entry : entries) {
        // Element indices run from 0 to width - 1. A larger index is counted and skipped, and its
        // changes are not checked for time order.
        if (entry.element >= w.width) {
            ++out_of_range;
            continue;
        }
        std::vector<Event> kept;
        std::size_t d = 0;
        // Every element is checked against the same `latest`, the last stored composite change.
        // Changes from different elements in one update are not checked against each other here.
        const auto events = in_time_order(entry.events, w.latest, kept, d);
        dropped += d;
        if (d > 0) {
            kept_lists.push_back(std::move(kept));
            accepted.push_back(ElementEvents{entry.element, kept_lists.back()});
        } else {
            // With nothing dropped, the entry keeps pointing at the caller's events and no copy is
            // made.
            accepted.push_back(ElementEvents{entry.element, events});
        }
    }
    if (out_of_range > 0) {
        QLOG_WARN(kTarget, "Dropped events of elements beyond the vector's width",
                  log::f("signal_id", w.signal), log::f("width", w.width), log::f("entries", out_of_range));
    }
    if (dropped > 0) {
        QLOG_WARN(kTarget, "Dropped events that go back in time", log::f("signal_id", w.signal),
                  log::f("dropped", dropped));
    }
    // The tree merges the element changes into composite value changes. Only these produced
    // changes feed the limits, the stats and `latest`.
    const auto produced = w.tree.push(std::span<const ElementEvents>(accepted));
    // An update that produces no composite change leaves the limits, the stats and `latest` as
    // they were.
    if (produced.empty()) return;
    std::vector<T> values;
    values.reserve(produced.size());
    for (const auto& e : produced) values.push_back(e.value);
    CompositeLimits::update(w.limits, std::span<const T>(values), w.width);
    w.stats.add_batch(produced.front().time.physical, produced.back().time.physical, produced.size());
    w.latest = produced.back().time;
}

template <class T>
std::optional<std::string> text_at(const PlainWaveform<T>& w, tavrin::PhysicalTime p, tavrin::Delta d,
                                   std::uint64_t b) {
    const auto v = w.tree.value_at(p, d, b);
    if (!v) return std::nullopt;
    return signal_values::ValueTraits<T>::to_text(*v);
}

template <class T>
std::optional<std::string> text_at(const CompositeWaveform<T>& w, tavrin::PhysicalTime p, tavrin::Delta d,
                                   std::uint64_t b) {
    const auto v = w.tree.value_at(p, d, b);
    if (!v) return std::nullopt;
    // Vector text depends on the width and on the current representation.
    return signal_values::ValueTraits<T>::to_text(*v, w.width, w.representation);
}

template <class T>
std::optional<T> parse_query(const PlainWaveform<T>&, std::string_view query) {
    return signal_values::ValueTraits<T>::from_text(query);
}

template <class T>
std::optional<T> parse_query(const CompositeWaveform<T>& w, std::string_view query) {
    // The query is read with the same width and representation as the displayed text, so a
    // searched string matches what value_text_at shows.
    return signal_values::ValueTraits<T>::from_text(query, w.width, w.representation);
}

}  // namespace

// The variant index chosen here must equal the ValueKind value, because kind() casts the index
// back. For example, F64 is alternative 0.
WaveformBuffer WaveformBuffer::plain(ValueKind kind, tavrin::SignalElementId id) {
    switch (kind) {
        case ValueKind::F64:
            return WaveformBuffer(Storage(std::in_place_index<0>, id));
        case ValueKind::I32:
            return WaveformBuffer(Storage(std::in_place_index<1>, id));
        case ValueKind::I64:
            return WaveformBuffer(Storage(std::in_place_index<2>, id));
        case ValueKind::Logic:
            return WaveformBuffer(Storage(std::in_place_index<3>, id));
        case ValueKind::Bit:
            return WaveformBuffer(Storage(std::in_place_index<4>, id));
        default:
            break;
    }
    // Composite kinds, and any other kind, fall through to the exception.
    throw std::invalid_argument("a plain waveform buffer needs a scalar value kind");
}

WaveformBuffer WaveformBuffer::composite(ValueKind kind, std::uint32_t signal, std::uint32_t width) {
    switch (kind) {
        case ValueKind::BitComposite:
            return WaveformBuffer(Storage(std::in_place_index<5>, signal, width));
        case ValueKind::LogicComposite:
            return WaveformBuffer(Storage(std::in_place_index<6>, signal, width));
        default:
            break;
    }
    throw std::invalid_argument("a composite waveform buffer needs a composite value kind");
}

FrontendSignalId WaveformBuffer::element() const noexcept {
    return std::visit(
        [](const auto& w) -> FrontendSignalId {
            // Only PlainWaveform has `id`, which tells the scalar and vector alternatives apart at
            // compile time.
            if constexpr (requires { w.id; }) {
                return FrontendSignalId{w.id.signal, w.id.element};
            } else {
                return FrontendSignalId{w.signal, std::nullopt};
            }
        },
        storage_);
}

std::optional<SignalInformation> WaveformBuffer::append_events(std::span<const Event> events) {
    // A kind mismatch is logged and answered with no summary, and the buffer is left unchanged.
    if (is_composite()) {
        QLOG_ERROR(kTarget, "Called scalar append function for composite buffer");
        return std::nullopt;
    }
    std::visit(
        [&](auto& w) {
            if constexpr (requires { w.id; }) append_plain(w, events);
        },
        storage_);
    // The summary can still be none after an append, for example when every change of the first
    // batch was dropped.
    return signal_information();
}

std::optional<SignalInformation> WaveformBuffer::append_composite_events(
    std::span<const ElementEvents> entries) {
    if (!is_composite()) {
        QLOG_ERROR(kTarget, "Called composite append function for scalar buffer");
        return std::nullopt;
    }
    std::visit(
        [&](auto& w) {
            // Only CompositeWaveform has `width`. The scalar alternatives compile to a no-op,
            // which the check above keeps from being reached.
            if constexpr (requires { w.width; }) append_composite(w, entries);
        },
        storage_);
    return signal_information();
}

std::optional<SignalInformation> WaveformBuffer::signal_information() const {
    return std::visit([](const auto& w) { return information(w); }, storage_);
}

std::optional<std::string> WaveformBuffer::value_text_at(tavrin::PhysicalTime physical, tavrin::Delta delta,
                                                         std::uint64_t binning_factor) const {
    return std::visit([&](const auto& w) { return text_at(w, physical, delta, binning_factor); }, storage_);
}

std::optional<LogicalTime> WaveformBuffer::next_event_time_after(tavrin::PhysicalTime physical,
                                                                 tavrin::Delta delta) const {
    return std::visit(
        [&](const auto& w) {
            return next_after(w.tree.array(), LogicalTime{physical, delta});
        },
        storage_);
}

std::optional<LogicalTime> WaveformBuffer::previous_event_time_before(tavrin::PhysicalTime physical,
                                                                      tavrin::Delta delta) const {
    return std::visit(
        [&](const auto& w) {
            return previous_before(w.tree.array(), LogicalTime{physical, delta});
        },
        storage_);
}

tavrin::Delta WaveformBuffer::greatest_delta_at(tavrin::PhysicalTime physical) const {
    return std::visit([&](const auto& w) { return greatest_delta(w.tree.array(), physical); }, storage_);
}

std::optional<LogicalTime> WaveformBuffer::search_value(tavrin::PhysicalTime physical, std::string_view query,
                                                        bool reverse) const {
    return std::visit(
        [&](const auto& w) -> std::optional<LogicalTime> {
            // An unparsable query ends the search with none before any shard is read.
            const auto value = parse_query(w, query);
            if (!value) return std::nullopt;
            return search(w.tree.array(), *value, physical, reverse);
        },
        storage_);
}

std::optional<LogicalTime> WaveformBuffer::search_value_from_start(std::string_view query) const {
    return std::visit(
        [&](const auto& w) -> std::optional<LogicalTime> {
            using T = typename std::decay_t<decltype(w.tree.array())>::Value;
            const auto value = parse_query(w, query);
            if (!value) return std::nullopt;
            const auto first = w.tree.array().first_event();
            if (!first) return std::nullopt;
            // The first event is compared directly before searching onward from its time. This way
            // a match at the very first stored time is reported.
            if (signal_values::ValueTraits<T>::equal(first->value, *value)) return first->time;
            const auto found = w.tree.array().find_next_with_value(*value, first->time);
            if (!found) return std::nullopt;
            return found->time;
        },
        storage_);
}

void WaveformBuffer::change_representation(ArrayRepresentation representation) {
    if (!is_composite()) {
        QLOG_ERROR(kTarget, "Tried to change representation of non-composite signal");
        return;
    }
    std::visit(
        [&](auto& w) {
            // Only the display form changes. The stored events and limits stay as they are, and
            // later text, parsing and summaries follow the new representation.
            if constexpr (requires { w.representation; }) w.representation = representation;
        },
        storage_);
}

void WaveformBuffer::trim() {
    // Both trim forms delegate to the tree of whichever kind is stored.
    std::visit([](auto& w) { w.tree.trim(); }, storage_);
}

void WaveformBuffer::trim(layer_tree::TrimPass& pass) {
    std::visit([&](auto& w) { w.tree.trim(pass); }, storage_);
}

void DeferredBufferDecodes::arm(const WaveformBuffer& buffer) {
    std::visit(
        [&](const auto& w) {
            using T = typename std::decay_t<decltype(w.tree.array())>::Value;
            // The first arm creates the decode list of the buffer's value type with the stamp.
            // Later arms with a buffer of the same type reuse it.
            if (!std::holds_alternative<D<T>>(decodes_)) decodes_.emplace<D<T>>(stamp_);
            std::get<D<T>>(decodes_).arm(w.tree.array());
        },
        buffer.storage());
}

bool DeferredBufferDecodes::disarm(const WaveformBuffer& buffer) {
    return std::visit(
        [&](const auto& w) {
            using T = typename std::decay_t<decltype(w.tree.array())>::Value;
            // std::get throws std::bad_variant_access when arm was not called first for a buffer
            // of this value type. The same holds for install.
            return std::get<D<T>>(decodes_).disarm(w.tree.array());
        },
        buffer.storage());
}

void DeferredBufferDecodes::decode() {
    std::visit(
        [](auto& d) {
            // When nothing was ever armed, decode does nothing.
            if constexpr (!std::is_same_v<std::decay_t<decltype(d)>, std::monostate>) d.decode();
        },
        decodes_);
}

void DeferredBufferDecodes::install(const WaveformBuffer& buffer) {
    std::visit(
        [&](const auto& w) {
            using T = typename std::decay_t<decltype(w.tree.array())>::Value;
            std::get<D<T>>(decodes_).install(w.tree.array());
        },
        buffer.storage());
}

const TimestampStatistics& WaveformBuffer::statistics() const noexcept {
    // Both alternatives carry `stats`, so a reference into the stored waveform is answered. It
    // stays valid as long as the buffer is neither moved nor destroyed.
    return std::visit([](const auto& w) -> const TimestampStatistics& { return w.stats; }, storage_);
}

ArrayRepresentation WaveformBuffer::representation() const noexcept {
    return std::visit(
        [](const auto& w) {
            if constexpr (requires { w.representation; }) {
                return w.representation;
            } else {
                // Scalar kinds answer Binary.
                return ArrayRepresentation::Binary;
            }
        },
        storage_);
}

}  // namespace quarrow::simulation
