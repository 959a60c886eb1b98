// The event record of the store, its column-wise form and the column block:
// the byte string that a closed shard compresses. The block is delta-coded
// column by column and has no header; its length gives the event count.
//
//   bytes [0, 8n)    physical-time differences, u64 little-endian
//   bytes [8n, 16n)  delta-count differences over the whole column, u64
//   bytes [16n, …)   the value column of the value type (see ColumnCodec)
//
// Every difference and running sum wraps at the width of its field.
#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "signal_values/values.hpp"
#include "simulation/layer_tree/column_memory.hpp"
#include "tavrin/src/time.hpp"

namespace quarrow::simulation::layer_tree {

using tavrin::LogicalTime;
using tavrin::PhysicalTime;

using signal_values::Bit;
using signal_values::BitComposite;
using signal_values::Logic;
using signal_values::LogicComposite;

// Little-endian words of the block, whatever the host order.
inline std::uint64_t le64(std::uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(v);
    return v;
}
inline std::uint32_t le32(std::uint32_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap32(v);
    return v;
}
inline std::uint64_t load64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return le64(v);
}
inline std::uint32_t load32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return le32(v);
}

// The value column of one value type: kValueBytes per event, `encode` writes
// one field per value into a sink, `decode` rebuilds n values.
template <typename T>
struct ColumnCodec;

namespace detail {

// Bit and Logic: one byte per event, the difference mod 256 to the previous
// decoded value; `read` turns a running sum into the stored value.
template <typename T, std::uint8_t (*Get)(T), T (*Read)(std::uint8_t)>
struct ByteDiffCodec {
    static constexpr std::size_t kValueBytes = 1;
    template <typename Sink>
    static bool encode(std::span<const T> values, Sink& sink) {
        std::uint8_t prev = 0;
        for (const T& v : values) {
            const std::uint8_t cur = Get(v);
            const auto d = static_cast<std::uint8_t>(cur - prev);
            prev = cur;
            if (!sink.write(&d, 1)) return false;
        }
        return true;
    }
    static void decode(const std::uint8_t* p, std::size_t n, T* out) {
        std::uint8_t prev = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const T v = Read(static_cast<std::uint8_t>(prev + p[i]));
            out[i] = v;
            prev = Get(v);  // the next step adds to the decoded value
        }
    }
};

inline std::uint8_t bit_get(Bit v) { return v.value; }
inline Bit bit_read(std::uint8_t r) { return Bit{static_cast<std::uint8_t>(r == 1)}; }
inline std::uint8_t logic_get(Logic v) { return v.index; }
inline Logic logic_read(std::uint8_t r) { return Logic{r <= 8 ? r : std::uint8_t{0}}; }

// Integer-like columns: the difference to the previous value, wrapping at the
// width W of the unsigned word U.
template <typename T, typename U, U (*Get)(T), T (*Make)(U)>
struct WordDiffCodec {
    static constexpr std::size_t kValueBytes = sizeof(U);
    template <typename Sink>
    static bool encode(std::span<const T> values, Sink& sink) {
        U prev = 0;
        for (const T& v : values) {
            const U cur = Get(v);
            U d = static_cast<U>(cur - prev);
            prev = cur;
            if constexpr (sizeof(U) == 8)
                d = le64(d);
            else
                d = le32(d);
            if (!sink.write(&d, sizeof(U))) return false;
        }
        return true;
    }
    static void decode(const std::uint8_t* p, std::size_t n, T* out) {
        U sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if constexpr (sizeof(U) == 8)
                sum = static_cast<U>(sum + load64(p + 8 * i));
            else
                sum = static_cast<U>(sum + load32(p + 4 * i));
            out[i] = Make(sum);
        }
    }
};

inline std::uint32_t i32_get(std::int32_t v) { return static_cast<std::uint32_t>(v); }
inline std::int32_t i32_make(std::uint32_t u) { return static_cast<std::int32_t>(u); }
inline std::uint64_t i64_get(std::int64_t v) { return static_cast<std::uint64_t>(v); }
inline std::int64_t i64_make(std::uint64_t u) { return static_cast<std::int64_t>(u); }
inline std::uint64_t bc_get(BitComposite v) { return v.bits; }
inline BitComposite bc_make(std::uint64_t u) { return BitComposite{u}; }

}  // namespace detail

template <>
struct ColumnCodec<Bit> : detail::ByteDiffCodec<Bit, detail::bit_get, detail::bit_read> {
    // The byte rule on a value of 0 or 1: a byte 0 keeps it, 1 flips it, any
    // other byte makes it 0. Written so, each step waits on two operations
    // of the one before instead of an add, a compare and a set.
    static void decode(const std::uint8_t* p, std::size_t n, Bit* out) {
        std::uint8_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const auto flip = static_cast<std::uint8_t>(p[i] == 1);
            const auto keep = static_cast<std::uint8_t>(p[i] <= 1 ? 1 : 0);
            v = static_cast<std::uint8_t>((v ^ flip) & keep);
            out[i] = Bit{v};
        }
    }
};
template <>
struct ColumnCodec<Logic> : detail::ByteDiffCodec<Logic, detail::logic_get, detail::logic_read> {};
template <>
struct ColumnCodec<std::int32_t>
    : detail::WordDiffCodec<std::int32_t, std::uint32_t, detail::i32_get, detail::i32_make> {};
template <>
struct ColumnCodec<std::int64_t>
    : detail::WordDiffCodec<std::int64_t, std::uint64_t, detail::i64_get, detail::i64_make> {};
template <>
struct ColumnCodec<BitComposite>
    : detail::WordDiffCodec<BitComposite, std::uint64_t, detail::bc_get, detail::bc_make> {};

// Floats: the raw binary64 pattern, no differencing (NaN payloads survive).
template <>
struct ColumnCodec<double> {
    static constexpr std::size_t kValueBytes = 8;
    template <typename Sink>
    static bool encode(std::span<const double> values, Sink& sink) {
        for (double v : values) {
            const std::uint64_t w = le64(std::bit_cast<std::uint64_t>(v));
            if (!sink.write(&w, 8)) return false;
        }
        return true;
    }
    static void decode(const std::uint8_t* p, std::size_t n, double* out) {
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(out, p, 8 * n);
        } else {
            for (std::size_t i = 0; i < n; ++i) out[i] = std::bit_cast<double>(load64(p + 8 * i));
        }
    }
};

// LogicComposite: differences of the 128-bit image (Known(b) is b, Unknown is
// 2^64), low word first. A sum with a non-zero high word reads Unknown.
template <>
struct ColumnCodec<LogicComposite> {
    static constexpr std::size_t kValueBytes = 16;
    using U128 = unsigned __int128;
    static constexpr U128 image(LogicComposite v) noexcept {
        return v.unknown ? (U128{1} << 64) : U128{v.bits};
    }
    template <typename Sink>
    static bool encode(std::span<const LogicComposite> values, Sink& sink) {
        U128 prev = 0;
        for (const LogicComposite& v : values) {
            const U128 cur = image(v);
            const U128 d = cur - prev;
            prev = cur;
            const std::uint64_t words[2] = {le64(static_cast<std::uint64_t>(d)),
                                            le64(static_cast<std::uint64_t>(d >> 64))};
            if (!sink.write(words, 16)) return false;
        }
        return true;
    }
    static void decode(const std::uint8_t* p, std::size_t n, LogicComposite* out) {
        U128 prev = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const U128 entry = U128{load64(p + 16 * i)} | (U128{load64(p + 16 * i + 8)} << 64);
            const U128 sum = prev + entry;
            const auto lo = static_cast<std::uint64_t>(sum);
            const LogicComposite v =
                (sum >> 64) == 0 ? LogicComposite::Known(lo) : LogicComposite::Unknown(lo);
            out[i] = v;
            prev = image(v);
        }
    }
};

// One stored event: a point of simulation time and a value of the signal's type.
template <typename T>
struct Event {
    LogicalTime time;
    T value;

    // Value equality of the value type (IEEE for floats).
    friend bool operator==(const Event& a, const Event& b) { return a.time == b.time && a.value == b.value; }
};

// Where the bytes of an encoding go. `write` takes one field at a time; on
// false the encoding stops and `take_error` tells why.
template <typename S>
concept ByteSink = requires(S& s, const void* p, std::size_t n) {
    { s.write(p, n) } -> std::same_as<bool>;
    { s.take_error() } -> std::same_as<Error>;
};

// A sink that fills a byte list sized beforehand; a write past its end fails.
class FixedSink {
public:
    explicit FixedSink(std::span<std::uint8_t> out) : out_(out) {}
    bool write(const void* p, std::size_t n) {
        if (n > out_.size() - pos_) return false;
        std::memcpy(out_.data() + pos_, p, n);
        pos_ += n;
        return true;
    }
    Error take_error() { return Error("the block is larger than the room given for it"); }
    std::size_t written() const noexcept { return pos_; }

private:
    std::span<std::uint8_t> out_;
    std::size_t pos_ = 0;
};

// A sink that appends to a byte list; it never fails.
class VectorSink {
public:
    explicit VectorSink(std::vector<std::uint8_t>& out) : out_(&out) {}
    bool write(const void* p, std::size_t n) {
        auto* b = static_cast<const std::uint8_t*>(p);
        out_->insert(out_->end(), b, b + n);
        return true;
    }
    Error take_error() { return Error("no error"); }

private:
    std::vector<std::uint8_t>* out_;
};

namespace detail {

// The times of a column block of n events as a sequence: the running sums
// of its two difference columns, taken as the sequence advances. Made for a
// list's insert, which walks it once in order; any other move starts over
// from the block's first event.
class RunningTimes {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = LogicalTime;
    using difference_type = std::ptrdiff_t;
    using pointer = const LogicalTime*;
    using reference = LogicalTime;

    // Event `at` of the block (n: its end).
    RunningTimes(const std::uint8_t* block, std::size_t n, std::size_t at) : block_(block), n_(n) {
        seek(at);
    }

    LogicalTime operator*() const noexcept { return current_; }
    RunningTimes& operator++() noexcept {
        if (++at_ < n_) {
            current_.physical += load64(block_ + 8 * at_);
            current_.delta += load64(block_ + 8 * (n_ + at_));
        }
        return *this;
    }
    RunningTimes operator++(int) noexcept {
        RunningTimes before = *this;
        ++*this;
        return before;
    }
    RunningTimes& operator+=(difference_type k) noexcept {
        seek(static_cast<std::size_t>(static_cast<difference_type>(at_) + k));
        return *this;
    }
    RunningTimes& operator--() noexcept { return *this += -1; }
    friend difference_type operator-(const RunningTimes& a, const RunningTimes& b) noexcept {
        return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend bool operator==(const RunningTimes& a, const RunningTimes& b) noexcept { return a.at_ == b.at_; }

private:
    void seek(std::size_t at) noexcept {
        if (at >= n_) {
            at_ = n_;  // the end: nothing to read
            return;
        }
        at_ = 0;
        current_ = n_ > 0 ? LogicalTime{load64(block_), load64(block_ + 8 * n_)} : LogicalTime{};
        while (at_ < at) ++*this;
    }

    const std::uint8_t* block_;
    std::size_t n_;
    std::size_t at_ = 0;
    LogicalTime current_{};
};

// Grows a list so that `extra` more entries fit, at least doubling: appends in
// small batches stay amortised O(1) where an exact reserve would copy each time.
template <typename V>
void reserve_more(V& v, std::size_t extra) {
    const std::size_t need = v.size() + extra;
    if (need > v.capacity()) v.reserve(std::max(need, v.capacity() * 2));
}

}  // namespace detail

// An event that comes into the store: a simulator event (time and raw word)
// or a typed event of the value type.
template <typename In, typename T>
concept IncomingEvent = signal_values::TimedEvent<In> && requires(const In& e) {
    { e.time } -> std::convertible_to<LogicalTime>;
    { signal_values::event_value<T>(e) } -> std::same_as<T>;
};

// Bytes of one event in the column block.
template <typename T>
inline constexpr std::size_t kBytesPerEvent = 16 + ColumnCodec<T>::kValueBytes;

template <typename T>
struct EventColumns {
    ColumnList<LogicalTime> times;
    ColumnList<T> values;

    std::size_t size() const noexcept { return times.size(); }
    bool empty() const noexcept { return times.empty(); }
    void clear() noexcept {
        times.clear();
        values.clear();
    }
    Event<T> event(std::size_t i) const { return Event<T>{times[i], values[i]}; }

    // Appends a run of events in order.
    template <typename In>
    requires IncomingEvent<In, T>
    void extend(std::span<const In> events) {
        detail::reserve_more(times, events.size());
        detail::reserve_more(values, events.size());
        for (const In& e : events) {
            times.push_back(e.time);
            values.push_back(signal_values::event_value<T>(e));
        }
    }

    // Writes the column block into the sink, one write per field, in block order.
    // The first failing write ends the encoding with the sink's error; what was
    // written before stays in the sink.
    template <ByteSink Sink>
    static Result<void> encode(const EventColumns& columns, Sink& sink) {
        const std::size_t n = columns.times.size();
        PhysicalTime prev_p = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t d = le64(columns.times[i].physical - prev_p);
            prev_p = columns.times[i].physical;
            if (!sink.write(&d, 8)) return fail(sink.take_error());
        }
        tavrin::Delta prev_d = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t d = le64(columns.times[i].delta - prev_d);
            prev_d = columns.times[i].delta;
            if (!sink.write(&d, 8)) return fail(sink.take_error());
        }
        if (!ColumnCodec<T>::encode(std::span<const T>(columns.values.data(), n), sink))
            return fail(sink.take_error());
        return {};
    }

    // Rebuilds the columns from a column block.
    static Result<EventColumns> decode(std::span<const std::uint8_t> bytes) {
        EventColumns out;
        QUARROW_TRY(decode_into(bytes, out));
        return out;
    }

    // As decode, into `out` (cleared first; on failure left empty).
    static Result<void> decode_into(std::span<const std::uint8_t> bytes, EventColumns& out) {
        out.clear();
        return decode_append(bytes, out);
    }

    // As decode, appending to `out` (left as it was on failure). Lists with
    // room for the events keep it; others grow to exactly what they hold.
    static Result<void> decode_append(std::span<const std::uint8_t> bytes, EventColumns& out) {
        constexpr std::size_t bpe = kBytesPerEvent<T>;
        if (bytes.size() % bpe != 0)
            return failf("Tried to create events with slice of wrong size: {} is not divisible by {}",
                         bytes.size(), bpe);
        const std::size_t n = bytes.size() / bpe;
        if (n == 0) return {};
        const std::size_t at = out.times.size();
        out.times.reserve(at + n);
        // Both difference columns in one pass, each time written once: a
        // resize would initialise the whole list first, and a push per
        // event checks and stores the list's end every time.
        const std::uint8_t* p = bytes.data();
        out.times.insert(out.times.end(), detail::RunningTimes(p, n, 0), detail::RunningTimes(p, n, n));
        p += 16 * n;
        out.values.reserve(at + n);
        out.values.resize(at + n);
        ColumnCodec<T>::decode(p, n, out.values.data() + at);
        return {};
    }
};

}  // namespace quarrow::simulation::layer_tree
