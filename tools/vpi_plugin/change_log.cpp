/*
 * Carries value changes from the simulation thread to the link thread as a flat byte log.
 * ChangeLog appends entries made of a 9-byte header (kind and value form packed into one byte, the
 * signal, the payload size) followed by the payload, and logs a Time entry only when the time
 * differs from the last one logged. ChangeRecorder::take walks one log from start to end. It
 * applies Track, Untrack and Reset to per-net state, compares each Value with the net's last
 * value, and records changes of tracked elements with a delta number. Its state carries over from
 * batch to batch, so logs must be taken in the order they were written. build_events_update then
 * groups a RawBatch's changes by slot for encoding.
 */
#include "change_log.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

#include "design.hpp"

namespace nubra_vpi {

using tavrin::LogicalTime;
using tavrin::PhysicalTime;
using tavrin::from_simulator::RawValue;

// Never shrinks. Growing copies only the used bytes into new uninitialised storage, so any pointer
// returned earlier by value() is invalid afterwards.
void ChangeLog::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    auto bigger = std::make_unique_for_overwrite<std::byte[]>(capacity);
    if (used_ != 0) std::memcpy(bigger.get(), storage_.get(), used_);
    storage_ = std::move(bigger);
    capacity_ = capacity;
}

void ChangeLog::log_time(PhysicalTime time) {
    std::byte* at = append(kHeaderBytes + sizeof time);
    header(at, Kind::Time, ValueForm::Text, 0, sizeof time);
    std::memcpy(at + kHeaderBytes, &time, sizeof time);
    time_ = time;
}

// Stores a, then b, as payload: words 2 writes both, 1 writes only a, 0 writes none. The form byte
// is Text, which take ignores for these kinds.
void ChangeLog::entry(Kind kind, std::uint32_t signal, std::uint32_t a, std::uint32_t b,
                      std::uint32_t words) {
    const std::size_t size = words * sizeof(std::uint32_t);
    std::byte* at = append(kHeaderBytes + size);
    header(at, kind, ValueForm::Text, signal, size);
    const std::uint32_t payload[2] = {a, b};
    if (size != 0) std::memcpy(at + kHeaderBytes, payload, size);
}

// The payload is the value's byte count as a 32-bit word, then the value, then the element
// indices. For example, a 4-byte value with elements {1, 3} gives 4 + 4 + 8 = 16 payload bytes.
// take derives the element count from what follows the value.
void ChangeLog::current(std::uint32_t signal, PhysicalTime time, ValueForm form, const void* bytes,
                        std::size_t size, const std::vector<std::uint32_t>& elements) {
    if (time != time_) log_time(time);
    const std::size_t total = sizeof(std::uint32_t) + size + elements.size() * sizeof(std::uint32_t);
    std::byte* at = append(kHeaderBytes + total);
    header(at, Kind::Current, form, signal, total);
    at += kHeaderBytes;
    const auto value_size = static_cast<std::uint32_t>(size);
    std::memcpy(at, &value_size, sizeof value_size);
    at += sizeof value_size;
    if (size != 0) std::memcpy(at, bytes, size);
    at += size;
    if (!elements.empty()) std::memcpy(at, elements.data(), elements.size() * sizeof(std::uint32_t));
}

// take accepts only a payload of exactly these two words: element, then slot.
void ChangeLog::track(std::uint32_t signal, std::uint32_t element, std::uint32_t slot) {
    entry(Kind::Track, signal, element, slot, 2);
}

void ChangeLog::untrack(std::uint32_t signal, std::uint32_t element) {
    entry(Kind::Untrack, signal, element, 0, 1);
}

void ChangeLog::reset() { entry(Kind::Reset, 0, 0, 0, 0); }

void build_events_update(const RawBatch& batch, tavrin::from_simulator::EventsUpdate& out) {
    out.time_range = batch.time_range;
    out.reports = batch.reports;
    out.signals.clear();
    const std::size_t slot_count = batch.slots ? batch.slots->size() : 0;
    // A counting sort by slot: stable, so each element keeps its time order.
    std::vector<std::size_t> next(slot_count, 0);
    // Changes whose slot lies beyond the table, or all changes when there is no table, are left
    // out. Example: changes at slots 2, 0, 2 give counts 1, 0, 2 and offsets 0, 1, 1. So
    // out.signals holds slot 0 at 0 with 1 event and slot 2 at 1 with 2 events, and the two slot-2
    // changes keep their order.
    for (const Change& c : batch.changes)
        if (c.slot < slot_count) ++next[c.slot];
    std::size_t total = 0;
    for (std::size_t s = 0; s < slot_count; ++s) {
        const std::size_t count = next[s];
        next[s] = total;
        if (count != 0) out.signals.push_back({(*batch.slots)[s], total, count});
        total += count;
    }
    // Every event is written below: an earlier batch's storage is written
    // over as it stands, not cleared and zeroed first.
    out.events.resize(total);
    for (const Change& c : batch.changes) {
        if (c.slot < slot_count) out.events[next[c.slot]++] = {{c.physical, c.delta}, c.value};
    }
}

namespace {

// memcpy is used because words in the log sit at arbitrary byte offsets after the one-byte kind.
std::uint32_t word_at(const std::byte* at) {
    std::uint32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// The raw value of one element of a value in the log, or nothing when it is
// out of its range.
std::optional<RawValue> element_of(ValueForm form, const tavrin::SignalType& type, const std::byte* bytes,
                                   std::size_t size, std::uint32_t element) {
    // A level byte is the raw value itself. A bit is shifted up by two, so 0 becomes 2 and 1
    // becomes 3. A Number is the net's single raw value. Text is decoded through the signal type.
    switch (form) {
        case ValueForm::Levels: {
            const auto v = static_cast<std::uint8_t>(bytes[element]);
            return v < 9 ? std::optional<RawValue>(v) : std::nullopt;
        }
        case ValueForm::Bits: {
            const auto v = static_cast<std::uint8_t>(bytes[element]);
            return v < 2 ? std::optional<RawValue>(v + 2) : std::nullopt;
        }
        case ValueForm::Number: {
            RawValue v;
            std::memcpy(&v, bytes, sizeof v);
            return v;
        }
        case ValueForm::Text:
            return element_value(type, std::string_view(reinterpret_cast<const char*>(bytes), size), element);
    }
    return std::nullopt;
}

// Whether a value of this form and size can be a value of the net.
bool fits(ValueForm form, std::size_t size, std::uint32_t elements, bool levels) {
    // Levels and Bits need a level net with one byte per element. Number needs a non-level net and
    // exactly a raw value's size. Text fits any non-level net, but fits a level net only with one
    // character per element.
    switch (form) {
        case ValueForm::Levels:
        case ValueForm::Bits:
            return levels && size == elements;
        case ValueForm::Number:
            return !levels && size == sizeof(RawValue);
        case ValueForm::Text:
            return !levels || size == elements;
    }
    return false;
}

}  // namespace

// Nets are indexed by signal id minus one, and the table grows to the largest id met. Id 0 is
// skipped, an id never met leaves a Net with zero elements, and for a repeated id the signal
// visited last wins. Submodules are visited recursively.
ChangeRecorder::ChangeRecorder(const tavrin::DesignHierarchy& hierarchy) {
    std::function<void(const tavrin::Module&)> collect = [&](const tavrin::Module& m) {
        for (const tavrin::Signal& s : m.signals) {
            if (s.id == 0) continue;
            if (nets_.size() < s.id) nets_.resize(s.id);
            Net& net = nets_[s.id - 1];
            net.type = s.typ;
            const NetShape shape = net_shape(s.typ);
            net.elements = shape.elements;
            net.levels = shape.levels;
        }
        for (const tavrin::Module& sub : m.submodules) collect(sub);
    };
    for (const tavrin::Module& m : hierarchy.root_modules) collect(m);
}

// The tracking and slot tables are sized to the element count on first use, so any element index
// below elements is a valid index into them.
ChangeRecorder::Net* ChangeRecorder::net_of(std::uint32_t signal) {
    if (signal == 0 || signal > nets_.size()) return nullptr;
    Net& net = nets_[signal - 1];
    if (net.tracked.size() != net.elements) {
        net.tracked.assign(net.elements, 0);
        net.slot.assign(net.elements, 0);
    }
    return &net;
}

inline void ChangeRecorder::record(std::uint32_t slot, RawValue value, PhysicalTime now) {
    LogicalTime& last = slot_last_[slot];
    // The VPI tells no delta cycles: an element changes at most once per
    // delta, so a second change at the same time opens the next delta.
    if (now != clock_time_) {
        clock_time_ = now;
        clock_delta_ = 0;
    }
    // Example: elements A and B both changing at time 50 get delta 0. If A changes again at 50,
    // its last delta 0 is not below clock_delta_ 0, so that change gets delta 1. A later physical
    // time starts again at delta 0.
    if (last.physical == now && last.delta >= clock_delta_) clock_delta_ = last.delta + 1;
    out_->push_back({slot, static_cast<std::uint32_t>(clock_delta_), now, value});
    last = LogicalTime{now, clock_delta_};
}

// A value that does not fit the net is ignored. The stored value is updated for untracked elements
// too, so an element tracked later is compared with its true previous value.
void ChangeRecorder::changed(Net& net, PhysicalTime now, ValueForm form, const std::byte* bytes,
                             std::size_t size) {
    if (!fits(form, size, net.elements, net.levels)) return;  // not this net's value
    if (!net.has_last || net.last_form != form || net.last.size() != size) {
        // No value to compare with: every element counts as changed.
        net.last.assign(size, std::byte{0});
        net.last_form = form;
        net.has_last = true;
    }
    std::byte* last = net.last.data();
    // A non-level net has one element, so the whole value is compared and only element 0 can be
    // recorded.
    if (!net.levels) {
        if (std::memcmp(bytes, last, size) == 0) return;
        std::memcpy(last, bytes, size);
        if (!net.tracked[0]) return;
        if (auto value = element_of(form, net.type, bytes, size, 0)) record(net.slot[0], *value, now);
        return;
    }
    std::uint32_t e = 0;
    while (e < size) {
        // Unchanged stretches are skipped eight elements at a time.
        if (e + 8 <= size && std::memcmp(bytes + e, last + e, 8) == 0) {
            e += 8;
            continue;
        }
        // The stretch that differs, and a final stretch shorter than eight, is compared byte by
        // byte.
        const std::uint32_t stop = std::min<std::uint32_t>(e + 8, static_cast<std::uint32_t>(size));
        for (; e < stop; ++e) {
            const std::byte b = bytes[e];
            if (b == last[e]) continue;
            last[e] = b;
            if (!net.tracked[e]) continue;
            if (auto value = element_of(form, net.type, bytes, size, e)) record(net.slot[e], *value, now);
        }
    }
}

// The net's last value is replaced without comparison. Each listed element that is in range and
// tracked is then recorded at its current value, in the order given.
void ChangeRecorder::current(Net& net, PhysicalTime now, ValueForm form, const std::byte* bytes,
                             std::size_t size, const std::byte* elements, std::size_t count) {
    if (!fits(form, size, net.elements, net.levels)) return;
    net.last.assign(bytes, bytes + size);
    net.last_form = form;
    net.has_last = true;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t e = word_at(elements + i * sizeof(std::uint32_t));
        if (e >= net.elements || !net.tracked[e]) continue;
        if (auto value = element_of(form, net.type, bytes, size, e)) record(net.slot[e], *value, now);
    }
}

// Entries are read while a whole header remains. An entry whose payload runs past the end stops
// the walk, and the remaining bytes are ignored.
bool ChangeRecorder::take(LoggedBatch& in, RawBatch& out) {
    out.changes.clear();
    out_ = &out.changes;
    const std::byte* at = in.log.data();
    const std::byte* const end_of_log = at + in.log.size();
    PhysicalTime now = ChangeLog::kNoTime;
    while (static_cast<std::size_t>(end_of_log - at) >= ChangeLog::kHeaderBytes) {
        struct {
            ChangeLog::Kind kind;
            ValueForm form;
            std::uint32_t signal;
            std::uint32_t size;
        } h;
        const auto kind_form = static_cast<std::uint8_t>(at[0]);
        // The low four bits hold the kind and the high four the form, as header() packs them. A
        // kind outside the enum matches no case and is skipped.
        h.kind = static_cast<ChangeLog::Kind>(kind_form & 0xf);
        h.form = static_cast<ValueForm>(kind_form >> 4);
        h.signal = word_at(at + 1);
        h.size = word_at(at + 1 + sizeof(std::uint32_t));
        const std::byte* payload = at + ChangeLog::kHeaderBytes;
        if (static_cast<std::size_t>(end_of_log - payload) < h.size) break;  // cut short: not ours
        at = payload + h.size;
        switch (h.kind) {
            case ChangeLog::Kind::Time:
                if (h.size == sizeof now) std::memcpy(&now, payload, sizeof now);
                break;
            case ChangeLog::Kind::Value:
                if (Net* net = net_of(h.signal)) changed(*net, now, h.form, payload, h.size);
                break;
            case ChangeLog::Kind::Current: {
                // A payload too short for its size word, or a value size larger than what follows,
                // skips the entry. The bytes after the value give the element count; a partial
                // last word is dropped.
                if (h.size < sizeof(std::uint32_t)) break;
                const std::uint32_t value_size = word_at(payload);
                const std::size_t rest = h.size - sizeof(std::uint32_t);
                if (value_size > rest) break;
                if (Net* net = net_of(h.signal))
                    current(*net, now, h.form, payload + sizeof(std::uint32_t), value_size,
                            payload + sizeof(std::uint32_t) + value_size,
                            (rest - value_size) / sizeof(std::uint32_t));
                break;
            }
            case ChangeLog::Kind::Track: {
                Net* net = net_of(h.signal);
                if (!net || h.size != 2 * sizeof(std::uint32_t)) break;
                const std::uint32_t e = word_at(payload);
                const std::uint32_t slot = word_at(payload + sizeof(std::uint32_t));
                if (e >= net->elements) break;
                net->tracked[e] = 1;
                net->slot[e] = slot;
                // A new slot's last time is set to the largest time, so its first recorded change
                // never takes a delta from an earlier use of the slot.
                if (slot_last_.size() <= slot) slot_last_.resize(std::size_t{slot} + 1);
                slot_last_[slot] = LogicalTime{UINT64_MAX, 0};
                break;
            }
            case ChangeLog::Kind::Untrack: {
                Net* net = net_of(h.signal);
                if (!net || h.size != sizeof(std::uint32_t)) break;
                const std::uint32_t e = word_at(payload);
                if (e < net->elements) net->tracked[e] = 0;
                break;
            }
            case ChangeLog::Kind::Reset:
                // Last values and the delta clock survive a reset; only tracking and this batch's
                // changes are cleared.
                for (Net& net : nets_) std::fill(net.tracked.begin(), net.tracked.end(), 0);
                out.changes.clear();
                break;
        }
    }
    out_ = nullptr;

    // The end of the batch: the latest time known simulated, with the delta
    // of the last change recorded at that time.
    LogicalTime end{in.seen, 0};
    if (clock_time_ == in.seen) end.delta = clock_delta_;
    // Example: seen 100 with the last change at 100 delta 2 ends at 100:2. Seen 90 with a change
    // at 100:0 ends at 100:0. The end never falls before the previous one.
    if (end < LogicalTime{clock_time_, clock_delta_}) end = LogicalTime{clock_time_, clock_delta_};
    if (end < prev_end_) end = prev_end_;
    out.reports = std::move(in.reports);
    in.reports.clear();
    // False only when the end has not moved either, so a batch that only advances time is still
    // sent. Each range starts at the previous end, so consecutive ranges adjoin.
    if (out.changes.empty() && out.reports.empty() && end == prev_end_) return false;
    out.time_range = {prev_end_, end};
    out.slots = in.slots;
    prev_end_ = end;
    return true;
}

}  // namespace nubra_vpi
