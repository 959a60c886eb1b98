// A shard: a bounded, time-ordered run of one signal element's events.
//
// The open shard (the last of a sharded array) keeps its events decoded and
// takes appends. When an append brings more than it has room for, the shard
// closes: it encodes all its events as one column block, compresses it with
// zstd (level 3) and drops the decoded events (offloading). A closed shard
// decodes its block again when a reader needs it and keeps the result until
// the next offload attempt. Tile passes keep what they decode only within the
// decode budget (decode_budget.hpp), least recently read dropped first; past
// it they read the shard through reused lists and keep nothing.
//
// The open shard holds its events compressed too, in segments: appends fill a
// small decoded tail, and each full tail is compressed into a segment of its
// own (the column block of those events), so that a live run keeps about one
// tail of decoded events per signal. A reader of the open shard decodes the
// segments and the tail into one list of columns, which it keeps until the
// next offload attempt (appends extend it meanwhile); closing compresses all
// events as one frame and drops the segments.
//
// An open shard that takes no events for a while is compacted: its events go
// into one frame, as a closed shard's would, and the decoded ones are
// dropped, but it stays open. Until its next append it behaves like a closed
// shard towards readers and offload attempts; that append keeps the frame as
// the first segment and continues after it. So a non-empty frame always
// holds exactly the shard's `count` events.
//
// `first`, `last`, `count`, `capacity`, `next_start` and the compressed bytes
// change only in the constructor, `append` and `compact`, which need exclusive
// use of the shard; everything else reads them without the lock. The shard's
// own mutex guards the decoded columns alone and is the innermost lock of the
// system: nothing else is locked while it is held.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "signal_values/aggregates.hpp"
#include "simulation/layer_tree/columns.hpp"
#include "simulation/layer_tree/decode_budget.hpp"
#include "simulation/layer_tree/trim_pass.hpp"
#include "telemetry/log.hpp"

struct ZSTD_CCtx_s;

namespace quarrow::simulation::layer_tree {

inline constexpr const char* kShardLogTarget = "quarrow::simulation::layer_tree::shard";

// A broken internal invariant: ends the operation with a message naming it.
class InvariantViolation : public std::logic_error {
public:
    using std::logic_error::logic_error;
};
[[noreturn]] void invariant_violation(const char* message);

namespace detail {

// Streams a column block into one zstd frame (level 3, no checksum, no
// pledged size). The compression context and the staging buffer belong to the
// writer; fields are gathered in the staging buffer so that the encoder's
// one-field writes stay cheap.
class ZstdFrameWriter {
public:
    ZstdFrameWriter();  // a context that cannot be set up makes every write fail
    ZstdFrameWriter(const ZstdFrameWriter&) = delete;
    ZstdFrameWriter& operator=(const ZstdFrameWriter&) = delete;
    ~ZstdFrameWriter();

    bool write(const void* data, std::size_t n) {
        if (failed_) return false;
        if (n > capacity_ - fill_) return write_slow(data, n);
        std::memcpy(staging_ + fill_, data, n);
        fill_ += n;
        return true;
    }
    Error take_error() { return std::move(error_); }

    // Ends the frame; the bytes of the whole frame, or the error that stopped it.
    Result<std::vector<std::uint8_t>> finish();

private:
    bool write_slow(const void* data, std::size_t n);
    bool flush_staging(bool end);

    ZSTD_CCtx_s* cctx_ = nullptr;
    std::vector<std::uint8_t> staging_buffer_;
    std::vector<std::uint8_t> out_chunk_;
    std::uint8_t* staging_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t fill_ = 0;
    std::vector<std::uint8_t> out_;
    bool failed_ = false;
    Error error_;
};

// Compresses a small column block that lies in memory into one zstd frame
// (level 3). One context for such blocks is kept between calls, for any
// thread; release_spare_compressor frees it. Injected failures count here as
// for ZstdFrameWriter.
Result<std::vector<std::uint8_t>> compress_block(std::span<const std::uint8_t> block);
void release_spare_compressor();

// Decompresses one frame into exactly `out.size()` bytes. A frame that holds
// more or fewer bytes, is truncated, or is followed by other bytes is corrupt.
Result<void> decompress_exact(std::span<const std::uint8_t> frame, std::span<std::uint8_t> out);

// A byte list that the calling thread reuses for decompressed blocks.
std::vector<std::uint8_t>& thread_scratch(std::size_t size);
void release_thread_scratch_if_large();

// Fault injection for tests: the next `n` frames fail while being written.
void inject_compression_failures(int n);
bool take_injected_compression_failure();

}  // namespace detail

// Events per compressed segment of an open shard: the decoded tail holds at
// most this many events (fewer when compression fails).
inline constexpr std::size_t kSegmentEvents = 1024;

template <typename T>
class Shard;

// What the reads of one owner do with the offloaded shards whose events are
// all in one frame (a closed shard, or an open one that is compacted) while
// the shards are set to read through it (Shard::read_offloaded_through):
// - noting: a read notes the shard and sees no events, so that its owner can
//   decode the frame without holding its own lock and hand the events back
//   (Shard::adopt_decoded); the read is then run again;
// - lending: a read of a closed shard sees its events decoded into a list of
//   the calling thread's, which is reused for the next shard, and the shard
//   keeps nothing; a compacted open shard is decoded in place.
// Either way a read of a decoded shard marks it read by the pass of `stamp`.
// Safe to use from several threads at once; its lock is taken with no shard
// lock held.
template <typename T>
class OffloadedReads {
public:
    explicit OffloadedReads(std::uint64_t stamp = 0) : stamp_(stamp) {}
    OffloadedReads(const OffloadedReads&) = delete;
    OffloadedReads& operator=(const OffloadedReads&) = delete;

    std::uint64_t stamp() const noexcept { return stamp_; }
    bool lending() const noexcept { return lending_; }
    // Set while no shard reads through this.
    void set_lending(bool lending) noexcept {
        lending_ = lending;
        // Lists lent before belong to earlier reads.
        if (lending) generation_ = next_generation();
    }

    void note(const Shard<T>* shard) {
        std::lock_guard lock(mutex_);
        if (std::find(shards_.begin(), shards_.end(), shard) == shards_.end()) shards_.push_back(shard);
    }
    std::vector<const Shard<T>*> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(shards_, {});
    }

    // The closed shard's events, decoded into one of the calling thread's two
    // lists unless one holds them already for this read.
    const EventColumns<T>& lend(const Shard<T>& shard) const;

private:
    static std::uint64_t next_generation() noexcept {
        static std::atomic<std::uint64_t> generations{0};
        return generations.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    std::uint64_t stamp_;
    bool lending_ = false;
    std::uint64_t generation_ = 0;
    std::mutex mutex_;
    std::vector<const Shard<T>*> shards_;
};

template <typename T>
class Shard final : public BudgetedShard {
public:
    using Value = T;
    using Bin = signal_values::LayerBin<T>;

    // A shard taken from the front of `batch` (advanced past what it took),
    // or none for an empty batch.
    template <typename In>
    requires IncomingEvent<In, T>
    static std::unique_ptr<Shard> create(std::span<const In>& batch, std::uint64_t capacity) {
        if (batch.empty()) return nullptr;
        return std::make_unique<Shard>(batch, capacity);
    }

    // Builds an open shard from the front of a non-empty batch and advances the
    // batch past the events it took (always at least the first one).
    template <typename In>
    requires IncomingEvent<In, T> Shard(std::span<const In>& batch, std::uint64_t capacity)
        : first_(first_of(batch)), last_(first_), capacity_(capacity) {
        append(batch);
        if (count_ == 0) invariant_violation("Shard was empty");
    }

    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;
    ~Shard() { left_budget(); }

    // Takes events from the front of the batch: all that fit, then the rest of
    // the physical time step of the last one taken (a step is never split).
    // Closes the shard when events are left over; they stay in the batch.
    template <typename In>
    requires IncomingEvent<In, T>
    void append(std::span<const In>& batch) {
        if (next_start_) invariant_violation("Tried to append events on a closed shard");
        const std::uint64_t room = count_ >= capacity_ ? 0 : capacity_ - count_;
        std::size_t take = batch.size();
        if (batch.size() > room) {
            const auto r = static_cast<std::size_t>(room);
            const PhysicalTime reference =
                r > 0 ? LogicalTime(batch[r - 1].time).physical : last_.time.physical;
            const auto rest = batch.subspan(r);
            const auto it = std::partition_point(rest.begin(), rest.end(), [&](const In& e) {
                return LogicalTime(e.time).physical <= reference;
            });
            take = r + static_cast<std::size_t>(it - rest.begin());
            if (take > batch.size())
                invariant_violation(
                    "unreachable: the computed length never exceeds the length of the events");
        }
        const auto taken = batch.first(take);
        batch = batch.subspan(take);
        if (!taken.empty()) store(taken);
        if (batch.empty()) return;
        close(LogicalTime(batch.front().time));
    }

    // Drops the decoded events that a read left (an open shard keeps its
    // tail, a closed shard whose compression failed keeps all) and clears
    // `recently_used`.
    void try_offload() const;
    // The same, handing the dropped events to `released` instead of freeing them.
    void try_offload(DeferredRelease& released) const;

    // Compresses the events of an open shard and drops the decoded ones; the
    // shard stays open. True when the shard is left without decoded events
    // (also when it already was compacted); false for a closed shard, and when
    // compression fails (the events stay decoded).
    bool compact();
    // Compaction for an owner that does not hold its lock while compressing.
    // Needs exclusive use: does what costs little at once (an open shard that
    // is compacted or holds one segment only) and otherwise copies the
    // compressed runs and the tail into a job that compresses them without
    // the lock and takes the frame under it, when the shard took no events
    // meanwhile. Null when nothing is left to do; a closed shard is left alone.
    std::unique_ptr<TrimJob> start_compaction(DeferredRelease& released);
    bool is_compacted() const noexcept { return is_open() && !compressed_.empty(); }

    // Heap bytes held for the events: the frames' and the decoded columns'
    // allocated capacity (takes the lock).
    std::size_t memory_bytes() const;
    // Compressed segments of an open shard (none once it is closed or compacted).
    std::size_t segment_count() const noexcept { return segments_.size(); }

    // Decompresses and decodes a block of `event_count` events. Never fails to
    // the caller: a corrupt block is logged and reads as no events.
    static EventColumns<T> decode(std::span<const std::uint8_t> compressed, std::uint64_t event_count);
    static void decode_into(std::span<const std::uint8_t> compressed, std::uint64_t event_count,
                            EventColumns<T>& out);
    // Appends the events of a frame of `event_count` events; false (logged,
    // `out` partly grown) when the frame is corrupt.
    static bool decode_frame_append(std::span<const std::uint8_t> compressed, std::uint64_t event_count,
                                    EventColumns<T>& out);

    // --- fields readable without the lock ---
    const Event<T>& first() const noexcept { return first_; }
    const Event<T>& last() const noexcept { return last_; }
    std::uint64_t count() const noexcept { return count_; }
    std::uint64_t capacity() const noexcept { return capacity_; }
    const std::optional<LogicalTime>& next_start() const noexcept { return next_start_; }
    bool is_open() const noexcept { return !next_start_.has_value(); }
    std::span<const std::uint8_t> compressed() const noexcept { return compressed_; }

    void mark_recently_used() const noexcept { recently_used_.store(1, std::memory_order_relaxed); }
    bool recently_used() const noexcept { return recently_used_.load(std::memory_order_relaxed) != 0; }
    // Whether every event is in memory decoded (takes the lock).
    bool is_decoded() const;

    // --- queries (they decode an offloaded shard under its lock and keep it) ---

    // The value of the last event at or before x.
    std::optional<T> value_at(LogicalTime x) const;
    // (lo, hi): the events with start <= time < end are lo .. hi-1. Sets recently_used.
    std::pair<std::uint64_t, std::uint64_t> index_range(LogicalTime start, LogicalTime end) const;
    std::optional<Event<T>> first_event_at_or_after(LogicalTime x) const;
    std::optional<LogicalTime> next_event_time_after(LogicalTime x) const;
    std::optional<tavrin::Delta> greatest_delta_at_physical_time(PhysicalTime p) const;
    // The last event strictly before x (the lower bound of x, so equal times
    // always give the same answer).
    std::optional<LogicalTime> last_event_time_before(LogicalTime x) const;
    std::optional<Event<T>> last_event_before(LogicalTime x) const;
    // Appends events start .. end-1 to `output`; nothing when the range is not inside the shard.
    void copy_events(EventColumns<T>& output, std::uint64_t start, std::uint64_t end) const;
    void copy_events(ColumnList<LogicalTime>& times, ColumnList<T>& values, std::uint64_t start,
                     std::uint64_t end) const;
    std::optional<Event<T>> event_at(std::uint64_t i) const;
    // The bin of the events with start <= physical time < end. Sets recently_used.
    std::optional<Bin> bin_of_range(PhysicalTime start, PhysicalTime end, std::uint32_t width) const;

    // Value searches for the sharded array: the first event strictly after t,
    // or the last strictly before t, whose value equals the query. An
    // offloaded shard is decoded into a temporary that is not kept.
    std::optional<Event<T>> find_next_with_value(const T& query, LogicalTime t) const;
    std::optional<Event<T>> find_previous_with_value(const T& query, LogicalTime t) const;

    // Runs f(const EventColumns<T>&) under the lock, decoding (and keeping)
    // first, unless the shard reads through an OffloadedReads that notes or
    // lends its events instead.
    template <typename F>
    decltype(auto) with_columns(F&& f) const {
        std::unique_lock lock(mutex_);
        OffloadedReads<T>* reads = reads_.load(std::memory_order_acquire);
        if (reads != nullptr) {
            // Shards whose events are all in one frame are left to the owner:
            // a closed shard, and an open one that is compacted (its frame goes
            // with its next push, which the owner's lock keeps out until the
            // events are taken). An open shard in segments is decoded in place.
            if (!columns_ && !compressed_.empty()) {
                if (!reads->lending()) {
                    lock.unlock();
                    reads->note(this);
                    return std::forward<F>(f)(no_columns());
                }
                if (!is_open()) {
                    lock.unlock();
                    return std::forward<F>(f)(reads->lend(*this));
                }
            } else if (columns_) {
                touch(reads->stamp());
            }
        }
        return std::forward<F>(f)(decoded_locked());
    }

    // While `reads` is set, reads of this shard's frame go through it (see
    // OffloadedReads). Set and cleared under the owner's lock; null ends it.
    void read_offloaded_through(OffloadedReads<T>* reads) const noexcept {
        reads_.store(reads, std::memory_order_release);
    }
    // Takes events decoded from this shard's frame while it held `count`
    // events; they are dropped when the shard is decoded already or no longer
    // holds that frame (an open shard that took events since). True when
    // they were taken.
    bool adopt_decoded(EventColumns<T>&& columns, std::uint64_t count) const;

private:
    friend struct ShardTestAccess;  // lets tests damage the compressed frame

    template <typename In>
    static Event<T> first_of(std::span<const In> batch) {
        if (batch.empty()) invariant_violation("Shard was empty");
        return Event<T>{LogicalTime(batch.front().time), signal_values::event_value<T>(batch.front())};
    }

    // A run of events compressed as a column block of its own.
    struct Segment {
        std::vector<std::uint8_t> frame;
        std::uint64_t count = 0;
    };

    // Takes a run of events that fits: into the tail, sealing each full tail
    // into a segment, and into the decoded columns when a read left them.
    template <typename In>
    void store(std::span<const In> taken) {
        std::span<const In> rest = taken;
        {
            std::lock_guard lock(mutex_);
            // A compacted shard keeps its frame as the first segment.
            if (!compressed_.empty()) {
                segments_.push_back(Segment{std::move(compressed_), count_});
                compressed_ = {};
            }
            if (columns_) columns_->extend(taken);
        }
        bool sealing = true;
        while (!rest.empty()) {
            const std::size_t room = tail_.size() < kSegmentEvents ? kSegmentEvents - tail_.size() : 0;
            // A tail that could not be sealed takes the rest as it comes; the
            // next append tries again.
            const std::size_t n = room == 0 || !sealing ? rest.size() : std::min(room, rest.size());
            {
                std::lock_guard lock(mutex_);
                grow_tail(n);
                tail_.extend(rest.first(n));
            }
            rest = rest.subspan(n);
            if (sealing && tail_.size() >= kSegmentEvents) sealing = seal_tail();
        }
        last_ = Event<T>{LogicalTime(taken.back().time), signal_values::event_value<T>(taken.back())};
        count_ += taken.size();
    }

    // The tail grows by doubling up to one segment (or the shard's capacity,
    // when smaller), so that a signal with few events holds a small list and
    // a busy one a list of one segment's size.
    void grow_tail(std::size_t extra) {
        const std::size_t need = tail_.size() + extra;
        if (need <= tail_.times.capacity()) return;
        std::size_t target = std::max(need, tail_.times.capacity() * 2);
        const std::size_t limit =
            capacity_ < kSegmentEvents ? static_cast<std::size_t>(capacity_) : kSegmentEvents;
        if (need <= limit) target = std::min(target, limit);
        tail_.times.reserve(target);
        tail_.values.reserve(target);
    }
    // Compresses the tail into a new segment and empties it; false (logged)
    // when that fails, with the tail unchanged.
    bool seal_tail();

    class Compaction;

    void close(LogicalTime next_start);
    // Encodes and compresses the decoded columns into `compressed_`; false
    // (logged) when that fails, with `compressed_` unchanged.
    bool compress_columns();
    // One frame of the given events; nothing (logged) when that fails.
    static std::optional<std::vector<std::uint8_t>> compress_events(const EventColumns<T>& events);
    // Drops the segments and the tail of a shard whose frame holds every event.
    void drop_open_parts();
    void drop_open_parts(DeferredRelease& released);
    // Takes a frame of all `count` events of the open shard when it still holds
    // exactly those; true when it did (the shard is then compacted and offloaded).
    bool adopt_compaction(std::vector<std::uint8_t>&& frame, std::uint64_t count, DeferredRelease& released);
    // The decoded events a try_offload drops (none for a shard that has no
    // other copy of them); clears recently_used.
    std::optional<EventColumns<T>> take_offloadable() const;
    void drop_for_budget(DeferredRelease& released) const override;

    static const EventColumns<T>& no_columns() {
        static const EventColumns<T> none;
        return none;
    }
    // Whether the events have a place besides the decoded columns: a frame,
    // or the segments and the tail of an open shard.
    bool stored_elsewhere() const noexcept { return is_open() || !compressed_.empty(); }
    // The open shard whose events all lie in its tail reads them from there.
    bool tail_holds_all() const noexcept { return is_open() && compressed_.empty() && segments_.empty(); }

    // All events decoded: the tail itself when it holds them all, else the
    // decoded columns, built and kept when absent. Needs the lock.
    const EventColumns<T>& decoded_locked() const {
        if (columns_) return *columns_;
        if (tail_holds_all()) return tail_;
        columns_.emplace();
        if (!compressed_.empty()) {
            const DecodeIntoColumnBlocks blocks(!is_open());
            decode_into(compressed_, count_, *columns_);
        } else {
            decode_segments_locked(*columns_);
        }
        return *columns_;
    }
    void decode_segments_locked(EventColumns<T>& out) const;
    // The `count` events of an open shard's compressed runs and tail into
    // `out`; false (logged, `out` cleared) when a run cannot be decoded.
    static bool decode_open_parts(std::span<const Segment> segments, const EventColumns<T>& tail,
                                  std::uint64_t count, EventColumns<T>& out);

    Event<T> first_;
    Event<T> last_;
    std::uint64_t count_ = 0;
    std::uint64_t capacity_ = 0;
    std::optional<LogicalTime> next_start_;
    std::vector<std::uint8_t> compressed_;
    std::vector<Segment> segments_;  // open shard: its first events, compressed in runs

    mutable std::mutex mutex_;
    mutable std::optional<EventColumns<T>> columns_;  // guarded by mutex_: all events, decoded
    EventColumns<T> tail_;                            // written under mutex_: the events after the segments
    mutable std::atomic<std::uint8_t> recently_used_{0};
    mutable std::atomic<OffloadedReads<T>*> reads_{nullptr};
};

extern template class OffloadedReads<signal_values::Bit>;
extern template class OffloadedReads<signal_values::Logic>;
extern template class OffloadedReads<std::int32_t>;
extern template class OffloadedReads<std::int64_t>;
extern template class OffloadedReads<double>;
extern template class OffloadedReads<signal_values::BitComposite>;
extern template class OffloadedReads<signal_values::LogicComposite>;

extern template class Shard<signal_values::Bit>;
extern template class Shard<signal_values::Logic>;
extern template class Shard<std::int32_t>;
extern template class Shard<std::int64_t>;
extern template class Shard<double>;
extern template class Shard<signal_values::BitComposite>;
extern template class Shard<signal_values::LogicComposite>;

}  // namespace quarrow::simulation::layer_tree
