/*
 * Keeps a shard's events as zstd frames and decoded columns, and answers time-ordered queries over
 * them. While a shard is open, seal_tail compresses its tail into small segments through a shared
 * pooled context; close or a compaction job then streams segments plus tail through
 * ZstdFrameWriter into one frame. Once a frame exists, the decoded columns can be offloaded and
 * later rebuilt. Every decode goes through a per-thread decoder and scratch block and must yield
 * exactly event count times bytes per event. segments_, tail_ and columns_ are swapped under
 * mutex_, and whatever is dropped is freed after the lock is released.
 */
#include "simulation/layer_tree/shard.hpp"

#include <array>
#include <limits>

#include <zstd.h>
#include <zstd_errors.h>

namespace quarrow::simulation::layer_tree {

// A broken invariant is thrown as an exception instead of returned as a Result; decompress_exact
// uses this when the thread has no decoder.
void invariant_violation(const char* message) { throw InvariantViolation(message); }

namespace detail {
namespace {

// The same level is used by the streaming writer and by compress_block, so segment frames and
// whole-shard frames are made alike.
constexpr int kCompressionLevel = 3;

// One per thread, reached only through thread_dctx; dctx may be null if zstd could not allocate
// it, which decompress_exact checks, and both members are freed when the thread ends.
struct DCtxHolder {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    std::vector<std::uint8_t> scratch;
    ~DCtxHolder() { ZSTD_freeDCtx(dctx); }
};

// thread_local gives each decoding thread its own context and scratch without locking; it is built
// on first use.
DCtxHolder& thread_dctx() {
    thread_local DCtxHolder holder;
    return holder;
}

// Number of upcoming compression attempts to fail on purpose; each ZstdFrameWriter that set up its
// context and each compress_block call consumes one.
std::atomic<int> injected_failures{0};

// Decoded blocks above this size are not kept in the thread's scratch list.
constexpr std::size_t kScratchKeep = 8u << 20;

}  // namespace

// Overwrites any count still left rather than adding to it; relaxed order suffices because only
// the count itself is shared.
void inject_compression_failures(int n) { injected_failures.store(n, std::memory_order_relaxed); }

// Takes one failure only while the count is positive, so concurrent callers together take exactly
// n and the count never drops below zero.
bool take_injected_compression_failure() {
    int n = injected_failures.load(std::memory_order_relaxed);
    while (n > 0) {
        // On failure, including a spurious one, compare_exchange_weak reloads n, and the loop
        // re-checks it before trying again.
        if (injected_failures.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

// The context and its buffers live as long as the writer: a shard closes
// once per hundred thousand events, and a context kept by every thread that
// ever closed one (pushes run on several) would hold megabytes for nothing.
ZstdFrameWriter::ZstdFrameWriter()
    : cctx_(ZSTD_createCCtx()), staging_buffer_(ZSTD_CStreamInSize()), out_chunk_(ZSTD_CStreamOutSize()) {
    // staging_, capacity_ and fill_ describe the input buffer that write_slow fills and
    // flush_staging hands to zstd.
    staging_ = staging_buffer_.data();
    capacity_ = staging_buffer_.size();
    // A context that zstd cannot give or set up is a compression failure like
    // any other: the shard keeps its events decoded.
    if (cctx_ == nullptr) {
        // With failed_ set, finish returns error_ at once and cctx_ is never used.
        failed_ = true;
        error_ = Error("Could not create encoder");
        return;
    }
    // Frames carry no checksum; decompress_exact instead requires the decoded size to match the
    // event count exactly.
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, kCompressionLevel)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 0))) {
        failed_ = true;
        error_ = Error("Could not create encoder");
        return;
    }
    // Reached only once the context is fully set up, so a failed setup does not use up an injected
    // failure.
    if (take_injected_compression_failure()) {
        failed_ = true;
        error_ = Error("injected compression failure");
    }
}

ZstdFrameWriter::~ZstdFrameWriter() { ZSTD_freeCCtx(cctx_); }

// Copies in chunks of at most the free room, compressing the staging buffer whenever it is full.
// With capacity 100, fill 90 and n 25: copy 10, flush, then copy 15. Returns false on the first
// flush error, leaving the remaining bytes uncopied and failed_ set.
bool ZstdFrameWriter::write_slow(const void* data, std::size_t n) {
    auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        if (fill_ == capacity_ && !flush_staging(false)) return false;
        const std::size_t k = std::min(n, capacity_ - fill_);
        std::memcpy(staging_ + fill_, p, k);
        fill_ += k;
        p += k;
        n -= k;
    }
    return true;
}

// Hands the whole staging buffer to zstd and drains the output through out_chunk_ into out_ on
// every pass. Both modes may need several passes: continue until zstd has taken all the input, end
// until rc, the amount still to flush, reaches zero.
bool ZstdFrameWriter::flush_staging(bool end) {
    ZSTD_inBuffer in{staging_, fill_, 0};
    const ZSTD_EndDirective mode = end ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
        ZSTD_outBuffer out{out_chunk_.data(), out_chunk_.size(), 0};
        const std::size_t rc = ZSTD_compressStream2(cctx_, &out, &in, mode);
        if (ZSTD_isError(rc)) {
            failed_ = true;
            error_ = Error(ZSTD_getErrorName(rc));
            return false;
        }
        // Only out.pos bytes were produced on this pass; out_ collects the whole frame.
        out_.insert(out_.end(), out_chunk_.data(), out_chunk_.data() + out.pos);
        // Continue: done when the input is taken. End: done when zstd has flushed everything.
        if (end ? rc == 0 : in.pos == in.size) break;
    }
    // Reset only on success; after a failure the staged bytes stay put, but failed_ stops any
    // further use.
    fill_ = 0;
    return true;
}

// Returns error_ if setup or any earlier write failed. out_ is moved out, so finish yields the
// frame once.
Result<std::vector<std::uint8_t>> ZstdFrameWriter::finish() {
    if (failed_) return fail(take_error());
    // The data goes in as a stream and the frame is ended separately, so that
    // the frame never records a content size.
    if (fill_ > 0 && !flush_staging(false)) return fail(take_error());
    // Runs with fill_ already zero, so this call only ends the frame.
    if (!flush_staging(true)) return fail(take_error());
    std::vector<std::uint8_t> bytes = std::move(out_);
    // The frame is kept for a long time, so the growth slack of out_ is returned.
    bytes.shrink_to_fit();
    return bytes;
}

namespace {

// One compression context for small blocks, kept between uses by whichever
// thread last returned it: threads that seal segments at the same time make
// their own and free them, so no thread holds one of its own.
std::atomic<ZSTD_CCtx*> spare_cctx{nullptr};

// The exchange leaves the slot empty, so two threads never hold the same context; without a spare
// a new one is made, and ZSTD_createCCtx can return null.
struct PooledCCtx {
    // Acquire pairs with the release in the destructor, so the taker sees the context as its last
    // user left it.
    ZSTD_CCtx* cctx = spare_cctx.exchange(nullptr, std::memory_order_acquire);
    PooledCCtx() {
        if (cctx == nullptr) cctx = ZSTD_createCCtx();
    }
    ~PooledCCtx() {
        ZSTD_CCtx* expected = nullptr;
        // Gives the context back only into an empty slot; if another thread returned one first,
        // this one is freed, so at most one spare is kept.
        if (cctx != nullptr && !spare_cctx.compare_exchange_strong(expected, cctx, std::memory_order_release))
            ZSTD_freeCCtx(cctx);
    }
    PooledCCtx(const PooledCCtx&) = delete;
    PooledCCtx& operator=(const PooledCCtx&) = delete;
};

}  // namespace

// Compresses one sealed tail in a single call. The injected failure is taken before any context is
// touched.
Result<std::vector<std::uint8_t>> compress_block(std::span<const std::uint8_t> block) {
    if (take_injected_compression_failure()) return fail("injected compression failure");
    PooledCCtx ctx;
    if (ctx.cctx == nullptr) return fail("Could not create encoder");
    // A pooled context keeps whatever its last user set, so session and parameters are reset and
    // the level and checksum are set again.
    ZSTD_CCtx_reset(ctx.cctx, ZSTD_reset_session_and_parameters);
    if (ZSTD_isError(ZSTD_CCtx_setParameter(ctx.cctx, ZSTD_c_compressionLevel, kCompressionLevel)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(ctx.cctx, ZSTD_c_checksumFlag, 0)))
        return fail("Could not create encoder");
    // ZSTD_compressBound is the worst-case output size, so the single call always has room; the
    // resize then trims to the rc bytes actually written.
    std::vector<std::uint8_t> out(ZSTD_compressBound(block.size()));
    const std::size_t rc = ZSTD_compress2(ctx.cctx, out.data(), out.size(), block.data(), block.size());
    if (ZSTD_isError(rc)) return fail(Error(ZSTD_getErrorName(rc)));
    out.resize(rc);
    out.shrink_to_fit();
    return out;
}

// Frees the pooled spare and empties the slot; when the slot is already empty, null is passed,
// which ZSTD_freeCCtx accepts.
void release_spare_compressor() { ZSTD_freeCCtx(spare_cctx.exchange(nullptr, std::memory_order_acq_rel)); }

// Decodes exactly one frame straight into out and requires it to fill out completely.
Result<void> decompress_exact(std::span<const std::uint8_t> frame, std::span<std::uint8_t> out) {
    DCtxHolder& h = thread_dctx();
    if (h.dctx == nullptr) invariant_violation("Could not create decoder");
    const std::size_t size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    if (ZSTD_isError(size)) return fail(Error(ZSTD_getErrorName(size)));
    // ZSTD_findFrameCompressedSize measures only the first frame: a 100-byte span whose frame ends
    // at 90 fails with 10 trailing bytes.
    if (size != frame.size()) return failf("{} bytes follow the zstd frame", frame.size() - size);
    // In one call, straight into the block: no window buffer in the context
    // and no copy out of it. A frame that holds more than the event count
    // allows fails for want of room; nothing larger is ever allocated.
    const std::size_t rc = ZSTD_decompressDCtx(h.dctx, out.data(), out.size(), frame.data(), frame.size());
    // Checked before the generic error so that a frame too large for its event count gets its own
    // message.
    if (ZSTD_getErrorCode(rc) == ZSTD_error_dstSize_tooSmall)
        return failf("decompressed block is larger than the {} bytes that its event count gives", out.size());
    if (ZSTD_isError(rc)) return fail(Error(ZSTD_getErrorName(rc)));
    // Too few bytes fail as well: if out holds 4800 bytes and the frame decodes to 4000, the block
    // is rejected.
    if (rc != out.size())
        return failf("decompressed block of {} bytes does not match the {} bytes that its event count gives",
                     rc, out.size());
    return {};
}

// Returns the thread's single scratch vector resized to size. Callers must finish with it before
// the next call on the same thread. Old bytes are not cleared; decompress_exact overwrites the
// whole requested range.
std::vector<std::uint8_t>& thread_scratch(std::size_t size) {
    DCtxHolder& h = thread_dctx();
    h.scratch.resize(size);
    return h.scratch;
}

void release_thread_scratch_if_large() {
    DCtxHolder& h = thread_dctx();
    // Swapping with an empty vector frees the capacity, which clear or resize would keep; scratch
    // up to 8 << 20 = 8,388,608 bytes stays for reuse.
    if (h.scratch.capacity() > kScratchKeep) std::vector<std::uint8_t>().swap(h.scratch);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Storage

template <typename T>
bool Shard<T>::seal_tail() {
    // The tail is encoded into a block of exactly tail size times bytes per event and compressed
    // before mutex_ is taken. On failure false is returned and tail_ is left as it was, so no
    // event is lost.
    std::vector<std::uint8_t> block(tail_.size() * kBytesPerEvent<T>);
    FixedSink sink(block);
    Result<void> r = EventColumns<T>::encode(tail_, sink);
    // An encode failure is turned into the frame's Result type so one log path covers both
    // failures.
    Result<std::vector<std::uint8_t>> frame =
        r.ok() ? detail::compress_block(block) : Result<std::vector<std::uint8_t>>(fail(r.error()));
    if (!frame.ok()) {
        QLOG_ERROR(kShardLogTarget, "Failed to compress events", log::f("error", frame.error().message()));
        return false;
    }
    std::lock_guard lock(mutex_);
    // The segment keeps its event count because decoding needs the exact block size.
    segments_.push_back(Segment{std::move(frame).value(), tail_.size()});
    tail_.clear();
    return true;
}

// The result is ignored: on failure out is left empty.
template <typename T>
void Shard<T>::decode_segments_locked(EventColumns<T>& out) const {
    (void)decode_open_parts(segments_, tail_, count_, out);
}

// Appends every segment in order and then the tail, since segments hold the older events. If any
// segment fails, out is cleared and false is returned, so a partial list never escapes.
template <typename T>
bool Shard<T>::decode_open_parts(std::span<const Segment> segments, const EventColumns<T>& tail,
                                 std::uint64_t count, EventColumns<T>& out) {
    out.clear();
    // count covers segments and tail together, so both columns grow at most once.
    out.times.reserve(static_cast<std::size_t>(count));
    out.values.reserve(static_cast<std::size_t>(count));
    for (const Segment& s : segments) {
        if (!decode_frame_append(s.frame, s.count, out)) {
            out.clear();
            return false;
        }
    }
    out.times.insert(out.times.end(), tail.times.begin(), tail.times.end());
    out.values.insert(out.values.end(), tail.values.begin(), tail.values.end());
    return true;
}

template <typename T>
void Shard<T>::drop_open_parts() {
    // released lives until the function returns, so the old lists are freed after the lock is gone
    // but before return.
    DeferredRelease released;
    drop_open_parts(released);
}

template <typename T>
void Shard<T>::drop_open_parts(DeferredRelease& released) {
    // Afterwards segments_ and tail_ are empty; callers do this only once compressed_ or columns_
    // holds the events.
    std::vector<Segment> segments;
    EventColumns<T> tail;
    {
        std::lock_guard lock(mutex_);
        segments.swap(segments_);
        std::swap(tail, tail_);
    }
    // Released outside the lock.
    released.keep(std::move(segments));
    released.keep(std::move(tail));
}

template <typename T>
std::optional<std::vector<std::uint8_t>> Shard<T>::compress_events(const EventColumns<T>& events) {
    // Streams the encoded columns through a fresh writer. Failures are logged and give nullopt; a
    // frame is returned only when finish succeeded.
    detail::ZstdFrameWriter writer;
    Result<void> r = EventColumns<T>::encode(events, writer);
    if (!r.ok()) {
        QLOG_ERROR(kShardLogTarget, "Failed to compress events", log::f("error", r.error().message()));
        // A partial frame would lose events once the columns are dropped.
        return std::nullopt;
    }
    Result<std::vector<std::uint8_t>> bytes = writer.finish();
    if (!bytes.ok()) {
        QLOG_ERROR(kShardLogTarget, "Failed to compress events", log::f("error", bytes.error().message()));
        return std::nullopt;
    }
    return std::move(bytes).value();
}

template <typename T>
bool Shard<T>::compress_columns() {
    // decoded_locked and the compression both run under mutex_; compressed_ is set only after the
    // lock is released, and only on success.
    std::optional<std::vector<std::uint8_t>> frame;
    {
        std::lock_guard lock(mutex_);
        frame = compress_events(decoded_locked());
    }
    if (!frame) return false;
    compressed_ = std::move(*frame);
    return true;
}

// Either reuses a frame already made by compaction or tries to make one. If that fails, the events
// must end up in columns_ before drop_open_parts discards the segments and tail.
template <typename T>
void Shard<T>::close(LogicalTime next_start) {
    // A compacted shard that took nothing more already holds its frame.
    const bool framed = !compressed_.empty() || compress_columns();
    if (!framed) {
        // The decoded columns become the only copy of the events, never offloaded.
        std::lock_guard lock(mutex_);
        // When no columns exist yet and the tail holds every event, the tail is moved in whole
        // rather than decoded.
        if (!columns_ && tail_holds_all()) {
            columns_.emplace(std::move(tail_));
        } else {
            (void)decoded_locked();
        }
    }
    next_start_ = next_start;
    drop_open_parts();
    // Offloading is tried only when a frame exists, since otherwise columns_ is the only copy.
    if (framed) try_offload();
}

// Compresses an open shard's events from a copy of its compressed runs and
// tail, so that its owner's lock is not held meanwhile.
template <typename T>
class Shard<T>::Compaction final : public TrimJob {
public:
    // The segments and tail are copies, so run can decode them without the shard's lock. count_ is
    // the shard's count at copy time and later decides whether the frame may be adopted.
    Compaction(Shard& shard, std::vector<Segment> segments, EventColumns<T> tail)
        : shard_(shard), segments_(std::move(segments)), tail_(std::move(tail)), count_(shard.count()) {}

    void run() override {
        EventColumns<T> events;
        // If decoding fails or the count differs, frame_ stays empty and adopt does nothing.
        if (!decode_open_parts(segments_, tail_, count_, events) || events.size() != count_) return;
        if (auto frame = compress_events(events)) frame_ = std::move(*frame);
    }
    void adopt(DeferredRelease& released) override {
        // The shard may reject the frame; it is then freed along with the job.
        if (!frame_.empty()) (void)shard_.adopt_compaction(std::move(frame_), count_, released);
    }

private:
    Shard& shard_;
    std::vector<Segment> segments_;
    EventColumns<T> tail_;
    std::uint64_t count_;
    std::vector<std::uint8_t> frame_;
};

// Returns null for a closed shard. Without a frame, any layout other than a single segment and an
// empty tail needs a job that copies segments_ and tail_. A single segment becomes the frame at
// once. Offloading is tried whenever no job is returned.
template <typename T>
std::unique_ptr<TrimJob> Shard<T>::start_compaction(DeferredRelease& released) {
    if (!is_open()) return nullptr;
    if (compressed_.empty()) {
        if (segments_.size() != 1 || !tail_.empty()) {
            return std::make_unique<Compaction>(*this, segments_, tail_);
        }
        // One segment is already the frame of every event.
        {
            std::lock_guard lock(mutex_);
            compressed_ = std::move(segments_.front().frame);
            segments_.clear();
        }
        drop_open_parts(released);
    }
    try_offload(released);
    return nullptr;
}

// Example: a job made at count 1000 whose shard has since taken 5 more events sees 1005 and is
// rejected.
template <typename T>
bool Shard<T>::adopt_compaction(std::vector<std::uint8_t>&& frame, std::uint64_t count,
                                DeferredRelease& released) {
    // Events taken since the frame was made, or a close, leave it out of date.
    if (!is_open() || !compressed_.empty() || count != count_) return false;
    compressed_ = std::move(frame);
    drop_open_parts(released);
    try_offload(released);
    return true;
}

// Runs a compaction job on the calling thread. The result says whether the shard ended up
// compacted, which may be false if the frame was rejected.
template <typename T>
bool Shard<T>::compact() {
    DeferredRelease released;
    if (std::unique_ptr<TrimJob> job = start_compaction(released)) {
        job->run();
        job->adopt(released);
    }
    return is_compacted();
}

namespace {
template <typename T>
std::size_t columns_bytes(const EventColumns<T>& c) {
    return column_list_bytes(c.times.data(), c.times.capacity() * sizeof(LogicalTime)) +
           column_list_bytes(c.values.data(), c.values.capacity() * sizeof(T));
}
}  // namespace

template <typename T>
std::size_t Shard<T>::memory_bytes() const {
    // The frame and segment sizes are read before the lock; only the tail and columns are read
    // under it.
    std::size_t bytes = compressed_.capacity() + segments_.capacity() * sizeof(Segment);
    for (const Segment& s : segments_) bytes += s.frame.capacity();
    std::lock_guard lock(mutex_);
    bytes += columns_bytes(tail_);
    if (columns_) bytes += columns_bytes(*columns_);
    return bytes;
}

// The recently_used_ counter is reset even when nothing is dropped. The dropped columns are
// returned so the caller frees them outside the lock.
template <typename T>
std::optional<EventColumns<T>> Shard<T>::take_offloadable() const {
    recently_used_.store(0, std::memory_order_relaxed);
    std::optional<EventColumns<T>> dropped;
    // A closed shard whose compression failed has nothing else to read its events from.
    if (!stored_elsewhere()) return dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(columns_);
    }
    // left_budget runs even when columns_ was already empty.
    left_budget();
    return dropped;
}

template <typename T>
void Shard<T>::drop_for_budget(DeferredRelease& released) const {
    // Moves columns_ out under the lock; released frees them later, and nothing is kept when
    // columns_ was empty.
    std::optional<EventColumns<T>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(columns_);
    }
    if (dropped) released.keep(std::move(*dropped));
}

template <typename T>
void Shard<T>::try_offload() const {
    (void)take_offloadable();  // the lists are released outside the lock
}

template <typename T>
void Shard<T>::try_offload(DeferredRelease& released) const {
    if (std::optional<EventColumns<T>> dropped = take_offloadable()) released.keep(std::move(*dropped));
}

template <typename T>
EventColumns<T> Shard<T>::decode(std::span<const std::uint8_t> compressed, std::uint64_t event_count) {
    EventColumns<T> out;
    decode_into(compressed, event_count, out);
    return out;
}

template <typename T>
void Shard<T>::decode_into(std::span<const std::uint8_t> compressed, std::uint64_t event_count,
                           EventColumns<T>& out) {
    // Cleared both before and after a failed decode, so out is either complete or empty.
    out.clear();
    if (!decode_frame_append(compressed, event_count, out)) out.clear();
}

// Appends one frame's events to out. The block size is event_count times kBytesPerEvent: if that
// were 12, a count of 1000 would need exactly 12000 bytes. Counts whose product would overflow
// size_t are rejected before anything is allocated.
template <typename T>
bool Shard<T>::decode_frame_append(std::span<const std::uint8_t> compressed, std::uint64_t event_count,
                                   EventColumns<T>& out) {
    constexpr std::size_t bpe = kBytesPerEvent<T>;
    if (event_count > std::numeric_limits<std::size_t>::max() / bpe) {
        QLOG_ERROR(kShardLogTarget, "Error when decompressing",
                   log::f("error", fmt::format("an event count of {} gives no block size", event_count)));
        return false;
    }
    const std::size_t expected = static_cast<std::size_t>(event_count) * bpe;
    std::vector<std::uint8_t>& block = detail::thread_scratch(expected);
    Result<void> r = detail::decompress_exact(compressed, std::span<std::uint8_t>(block.data(), expected));
    if (!r.ok()) {
        QLOG_ERROR(kShardLogTarget, "Error when decompressing", log::f("error", r.error().message()));
        detail::release_thread_scratch_if_large();
        return false;
    }
    // The scratch block is read here, before release_thread_scratch_if_large can free it.
    Result<void> d =
        EventColumns<T>::decode_append(std::span<const std::uint8_t>(block.data(), expected), out);
    detail::release_thread_scratch_if_large();
    if (!d.ok()) {
        QLOG_ERROR(kShardLogTarget, "Error when decompressing", log::f("error", d.error().message()));
        return false;
    }
    return true;
}

// Accepts columns decoded elsewhere only if none are present, a frame exists, and the count is
// unchanged; otherwise it returns false and the caller keeps the columns.
template <typename T>
bool Shard<T>::adopt_decoded(EventColumns<T>&& columns, std::uint64_t count) const {
    std::lock_guard lock(mutex_);
    if (columns_ || compressed_.empty() || count != count_) return false;
    columns_.emplace(std::move(columns));
    return true;
}

template <typename T>
bool Shard<T>::is_decoded() const {
    std::lock_guard lock(mutex_);
    // A tail that holds every event counts as decoded even without columns_.
    return columns_.has_value() || tail_holds_all();
}

// ---------------------------------------------------------------------------
// Queries

namespace {

// Events before x.
inline std::size_t below(const ColumnList<LogicalTime>& times, LogicalTime x) {
    // With times [1, 2, 2, 3], below(2) is 1 and upto(2) is 3.
    return static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), x) - times.begin());
}
// Events at or before x.
inline std::size_t upto(const ColumnList<LogicalTime>& times, LogicalTime x) {
    return static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), x) - times.begin());
}
// Events whose physical time is below p.
inline std::size_t physical_below(const ColumnList<LogicalTime>& times, PhysicalTime p) {
    // Counts events before the logical time with physical p and delta 0.
    return below(times, LogicalTime{p, 0});
}
// Events whose physical time is at most p.
inline std::size_t physical_upto(const ColumnList<LogicalTime>& times, PhysicalTime p) {
    // The largest delta puts every event at physical time p at or before the bound.
    return upto(times, LogicalTime{p, std::numeric_limits<tavrin::Delta>::max()});
}

template <typename T>
std::size_t event_count(const EventColumns<T>& c) {
    // The shorter column bounds every index, so neither column is read past its end.
    return std::min(c.times.size(), c.values.size());
}

template <typename T>
std::optional<Event<T>> next_match(const EventColumns<T>& c, const T& query, LogicalTime t) {
    const std::size_t n = event_count(c);
    // Starts after every event at or before t, so only strictly later events match; the scan is
    // linear in the events after t.
    for (std::size_t i = std::min(upto(c.times, t), n); i < n; ++i) {
        if (signal_values::ValueTraits<T>::equal(c.values[i], query)) return c.event(i);
    }
    return std::nullopt;
}

template <typename T>
std::optional<Event<T>> previous_match(const EventColumns<T>& c, const T& query, LogicalTime t) {
    // Counts down with i - 1 as the index, so the loop stops at zero without size_t wrapping; only
    // events strictly before t are checked.
    for (std::size_t i = std::min(below(c.times, t), event_count(c)); i > 0; --i) {
        if (signal_values::ValueTraits<T>::equal(c.values[i - 1], query)) return c.event(i - 1);
    }
    return std::nullopt;
}

}  // namespace

template <typename T>
std::optional<T> Shard<T>::value_at(LogicalTime x) const {
    return with_columns([&](const EventColumns<T>& c) -> std::optional<T> {
        // The value in effect at x belongs to the last event at or before x: with times [5, 8] and
        // x 7, k is 1 and values[0] is returned.
        const std::size_t k = upto(c.times, x);
        if (k == 0 || k > c.values.size()) return std::nullopt;
        return c.values[k - 1];
    });
}

template <typename T>
std::pair<std::uint64_t, std::uint64_t> Shard<T>::index_range(LogicalTime start, LogicalTime end) const {
    mark_recently_used();
    return with_columns([&](const EventColumns<T>& c) {
        // A half-open index range: events with start <= time < end.
        return std::pair<std::uint64_t, std::uint64_t>{below(c.times, start), below(c.times, end)};
    });
}

template <typename T>
std::optional<Event<T>> Shard<T>::first_event_at_or_after(LogicalTime x) const {
    return with_columns([&](const EventColumns<T>& c) -> std::optional<Event<T>> {
        // The first event not before x, so an event exactly at x is returned.
        const std::size_t i = below(c.times, x);
        if (i >= event_count(c)) return std::nullopt;
        return c.event(i);
    });
}

template <typename T>
std::optional<LogicalTime> Shard<T>::next_event_time_after(LogicalTime x) const {
    return with_columns([&](const EventColumns<T>& c) -> std::optional<LogicalTime> {
        // Strictly after x, since upto counts events at x too.
        const std::size_t i = upto(c.times, x);
        if (i >= c.times.size()) return std::nullopt;
        return c.times[i];
    });
}

template <typename T>
std::optional<tavrin::Delta> Shard<T>::greatest_delta_at_physical_time(PhysicalTime p) const {
    return with_columns([&](const EventColumns<T>& c) -> std::optional<tavrin::Delta> {
        const std::size_t k = physical_upto(c.times, p);
        // If the last event at or before (p, max delta) has another physical time, no event exists
        // at p.
        if (k == 0 || c.times[k - 1].physical != p) return std::nullopt;
        return c.times[k - 1].delta;
    });
}

template <typename T>
std::optional<LogicalTime> Shard<T>::last_event_time_before(LogicalTime x) const {
    return with_columns([&](const EventColumns<T>& c) -> std::optional<LogicalTime> {
        const std::size_t i = below(c.times, x);
        if (i == 0) return std::nullopt;
        return c.times[i - 1];
    });
}

template <typename T>
std::optional<Event<T>> Shard<T>::last_event_before(LogicalTime x) const {
    return with_columns([&](const EventColumns<T>& c) -> std::optional<Event<T>> {
        const std::size_t i = below(c.times, x);
        if (i == 0 || i > event_count(c)) return std::nullopt;
        return c.event(i - 1);
    });
}

template <typename T>
void Shard<T>::copy_events(EventColumns<T>& output, std::uint64_t start, std::uint64_t end) const {
    copy_events(output.times, output.values, start, end);
}

template <typename T>
void Shard<T>::copy_events(ColumnList<LogicalTime>& times, ColumnList<T>& values, std::uint64_t start,
                           std::uint64_t end) const {
    with_columns([&](const EventColumns<T>& c) {
        // An inverted or out-of-range request appends nothing and reports nothing.
        if (start > end || end > c.times.size() || end > c.values.size()) return;
        const auto s = static_cast<std::ptrdiff_t>(start);
        const auto e = static_cast<std::ptrdiff_t>(end);
        detail::reserve_more(times, end - start);
        detail::reserve_more(values, end - start);
        times.insert(times.end(), c.times.begin() + s, c.times.begin() + e);
        values.insert(values.end(), c.values.begin() + s, c.values.begin() + e);
    });
}

template <typename T>
std::optional<Event<T>> Shard<T>::event_at(std::uint64_t i) const {
    return with_columns([&](const EventColumns<T>& c) -> std::optional<Event<T>> {
        if (i >= event_count(c)) return std::nullopt;
        return c.event(static_cast<std::size_t>(i));
    });
}

template <typename T>
auto Shard<T>::bin_of_range(PhysicalTime start, PhysicalTime end, std::uint32_t width) const
    -> std::optional<Bin> {
    mark_recently_used();
    // When the shard's first event is already at or after start, the search for the first index is
    // skipped.
    const bool from_front = first_.time.physical >= start;
    return with_columns([&](const EventColumns<T>& c) -> std::optional<Bin> {
        const std::size_t n = event_count(c);
        std::size_t i = from_front ? 0 : physical_below(c.times, start);
        // No event with start <= physical < end gives nullopt; otherwise every such event is
        // folded into one bin.
        if (i >= n || c.times[i].physical >= end) return std::nullopt;
        Bin bin = Bin::start(c.values[i], width);
        for (++i; i < n && c.times[i].physical < end; ++i) bin.fold(c.values[i], width);
        return bin;
    });
}

template <typename T>
std::optional<Event<T>> Shard<T>::find_next_with_value(const T& query, LogicalTime t) const {
    // When nothing is decoded, the events are decoded into temp: segments under the lock, or the
    // whole frame outside it. The search then reads temp only and leaves the shard's columns as
    // they were.
    EventColumns<T> temp;
    {
        std::lock_guard lock(mutex_);
        if (columns_ || tail_holds_all()) return next_match(decoded_locked(), query, t);
        if (compressed_.empty()) decode_segments_locked(temp);
    }
    if (!compressed_.empty()) decode_into(compressed_, count_, temp);
    return next_match(temp, query, t);
}

template <typename T>
std::optional<Event<T>> Shard<T>::find_previous_with_value(const T& query, LogicalTime t) const {
    EventColumns<T> temp;
    {
        std::lock_guard lock(mutex_);
        if (columns_ || tail_holds_all()) return previous_match(decoded_locked(), query, t);
        if (compressed_.empty()) decode_segments_locked(temp);
    }
    if (!compressed_.empty()) decode_into(compressed_, count_, temp);
    return previous_match(temp, query, t);
}

template <typename T>
const EventColumns<T>& OffloadedReads<T>::lend(const Shard<T>& shard) const {
    // Two slots per thread, keyed by shard and generation_; a change of generation_ makes every
    // slot miss.
    struct Slot {
        std::uint64_t generation = 0;
        const Shard<T>* shard = nullptr;
        EventColumns<T> events;
    };
    // Two lists: a walk goes back to the shard before the one it reads now
    // (the value in effect before a range) as often as it goes on.
    thread_local std::array<Slot, 2> slots;
    thread_local std::size_t older = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].generation == generation_ && slots[i].shard == &shard) {
            // On a hit, the other slot becomes the next one overwritten, so the slot just read
            // survives one miss. After reading A, then B, then A again, a read of C replaces B.
            older = i ^ 1;
            return slots[i].events;
        }
    }
    // The reference returned stays valid until the thread has two more misses.
    Slot& slot = slots[older];
    older ^= 1;
    slot.generation = generation_;
    slot.shard = &shard;
    const DecodeIntoColumnBlocks blocks;
    Shard<T>::decode_into(shard.compressed(), shard.count(), slot.events);
    return slot.events;
}

// Explicit instantiations for the seven value types, so other files can use these templates, which
// are defined only here.
template class OffloadedReads<signal_values::Bit>;
template class OffloadedReads<signal_values::Logic>;
template class OffloadedReads<std::int32_t>;
template class OffloadedReads<std::int64_t>;
template class OffloadedReads<double>;
template class OffloadedReads<signal_values::BitComposite>;
template class OffloadedReads<signal_values::LogicComposite>;

template class Shard<signal_values::Bit>;
template class Shard<signal_values::Logic>;
template class Shard<std::int32_t>;
template class Shard<std::int64_t>;
template class Shard<double>;
template class Shard<signal_values::BitComposite>;
template class Shard<signal_values::LogicComposite>;

}  // namespace quarrow::simulation::layer_tree
