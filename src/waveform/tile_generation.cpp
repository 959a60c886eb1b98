// One tile-generation pass: jobs in parallel, one lock per element, tiles
// built per range, bytes joined in job order.
#include "waveform/tile_generation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "common/overloaded.hpp"
#include "waveform/tile/builders.hpp"

namespace quarrow::waveform::tile_generation {

namespace {

using protocol::NumericValueJavascript;
using signal_values::ArrayRepresentation;
using tile::int128;

// Passed with kLockSite to read_decoding_outside_lock for each job's buffer read.
constexpr std::chrono::nanoseconds kHoldThreshold = std::chrono::milliseconds(10);

// A finite float truncated toward zero and clamped to [lo, hi]; not finite: none.
// lo and hi are exactly representable as doubles (powers of two, or i32 limits).
template <class N>
std::optional<N> truncate_clamped(double d, double lo, double hi_exclusive, N min, N max) {
    // NaN and infinities give none, so choose falls back to the tracked limits.
    if (!std::isfinite(d)) return std::nullopt;
    const double t = std::trunc(d);
    // Comparing the truncated value with exact bounds decides the clamp before any cast: for
    // int32_t, -2.7 gives -2 and 3e9 is at least 2^31 so it gives the maximum.
    if (t < lo) return min;
    if (t >= hi_exclusive) return max;
    return static_cast<N>(t);
}

// Client bounds as int32_t: a Number is truncated and clamped, while an integer out of range gives
// none.
std::optional<std::int32_t> to_i32(const NumericValueJavascript& n) {
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    return std::visit(
        Overloaded{[](NumericValueJavascript::Number x) {
                       return truncate_clamped<std::int32_t>(x.value, -2147483648.0, 2147483648.0, kMin,
                                                             kMax);
                   },
                   [](NumericValueJavascript::Integer x) -> std::optional<std::int32_t> {
                       if (x.value < kMin || x.value > kMax) return std::nullopt;
                       return static_cast<std::int32_t>(x.value);
                   },
                   [](NumericValueJavascript::UnsignedInteger x) -> std::optional<std::int32_t> {
                       if (x.value > static_cast<std::uint64_t>(kMax)) return std::nullopt;
                       return static_cast<std::int32_t>(x.value);
                   }},
        n.v);
}

std::optional<std::int64_t> to_i64(const NumericValueJavascript& n) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    return std::visit(
        Overloaded{[](NumericValueJavascript::Number x) {
                       // The bounds are -2^63 and 2^63; 2^63 itself is above the int64_t maximum,
                       // hence the exclusive upper bound.
                       return truncate_clamped<std::int64_t>(x.value, -0x1p63, 0x1p63, kMin, kMax);
                   },
                   [](NumericValueJavascript::Integer x) -> std::optional<std::int64_t> { return x.value; },
                   [](NumericValueJavascript::UnsignedInteger x) -> std::optional<std::int64_t> {
                       if (x.value > static_cast<std::uint64_t>(kMax)) return std::nullopt;
                       return static_cast<std::int64_t>(x.value);
                   }},
        n.v);
}

std::optional<double> to_f64(const NumericValueJavascript& n) {
    return std::visit(
        Overloaded{[](NumericValueJavascript::Number x) { return std::optional<double>(x.value); },
                   [](NumericValueJavascript::Integer x) {
                       // Integers beyond 2^53 round to the nearest double rather than failing.
                       return std::optional<double>(static_cast<double>(x.value));
                   },
                   [](NumericValueJavascript::UnsignedInteger x) {
                       return std::optional<double>(static_cast<double>(x.value));
                   }},
        n.v);
}

std::optional<int128> to_i128(const NumericValueJavascript& n) {
    // 2^127 - 1 is formed in unsigned arithmetic, as shifting a signed 1 into bit 127 would
    // overflow.
    constexpr int128 kMax = static_cast<int128>((static_cast<unsigned __int128>(1) << 127) - 1);
    constexpr int128 kMin = -kMax - 1;
    return std::visit(
        Overloaded{[](NumericValueJavascript::Number x) {
                       return truncate_clamped<int128>(x.value, -0x1p127, 0x1p127, kMin, kMax);
                   },
                   [](NumericValueJavascript::Integer x) { return std::optional<int128>(x.value); },
                   [](NumericValueJavascript::UnsignedInteger x) {
                       // An unsigned 64-bit value always fits in int128.
                       return std::optional<int128>(static_cast<int128>(x.value));
                   }},
        n.v);
}

// The client's range is used only when both its ends convert; otherwise the tracked pair, possibly
// none, is returned. E.g. client min 1.5 and max NaN for int32_t give the tracked limits.
template <class N, class Convert>
std::optional<std::pair<N, N>> choose(const std::optional<protocol::MinMax>& client, Convert convert,
                                      std::optional<std::pair<N, N>> tracked) {
    if (client) {
        const auto lo = convert(client->min);
        const auto hi = convert(client->max);
        if (lo && hi) return std::pair<N, N>{*lo, *hi};
    }
    return tracked;
}

template <class T>
std::optional<std::pair<T, T>> pair_of(const std::optional<simulation::NumberLimits<T>>& limits) {
    // Missing tracked limits give none, which choose returns when the client's range does not
    // convert.
    if (!limits) return std::nullopt;
    return std::pair<T, T>{limits->min, limits->max};
}

// Appends a finished tile and its metadata.
void append_tile(JobTiles& out, const tile::TileBuilder& t, const TileRange& range,
                 tile::DrawValueEncoding e) {
    // start_index is the offset in this job's buffer; concatenate_tiles later shifts it into the
    // pass's payload. Draw elements and labels are appended back to back, so labels begin at
    // start_index + draw_elements_length.
    TileMetadata m;
    m.start_index = out.bytes.size();
    m.draw_elements_length = t.draw_elements().size();
    m.draw_element_count = t.element_count();
    m.labels_length = t.labels().size();
    m.width = range.width();
    m.draw_value_encoding = e;
    m.is_expanded = range.is_expanded();
    out.bytes.insert(out.bytes.end(), t.draw_elements().begin(), t.draw_elements().end());
    out.bytes.insert(out.bytes.end(), t.labels().begin(), t.labels().end());
    out.tiles.push_back(m);
}

// Every range of a job: expanded ones from raw events around their physical
// time, collapsed ones from the store's bins.
//
// Ranges that together reach over more than one shard are built in parallel
// under the job's one lock: the store's queries are safe on several threads
// at once, and a view of many tiles over offloaded shards decodes them side
// by side instead of one after another. Smaller jobs stay on their thread,
// where the fan-out would cost more than it saves.
// The nested loop is isolated so that a waiting thread never picks up another
// signal's job, which would take a second buffer lock on this thread.
template <class W, class Array, class BinsOf>
void build_ranges(const Array& array, const W& writer, BinsOf bins_of, const SignalTileJob& job,
                  const TileGenerationContext& context, JobTiles& out) {
    using V = typename W::Value;
    // now bounds every read below: events only before it, bins only for ranges starting below its
    // physical time.
    const tavrin::LogicalTime now = context.simulation_time;
    // job.ranges is non-null here: generate_covered_tiles returns early otherwise.
    const auto& ranges = *job.ranges;
    const auto build_one = [&](const TileRange& range, tile::TileBuilder& t) {
        // Checked before each range, so a stop aborts the job between tiles; the exception carries
        // Stopped and reaches generate_tiles.
        if (context.stop.stop_requested()) {
            throw ErrorException(Error("tile generation stopped").with_payload(Stopped{}));
        }
        if (const auto* e = range.as_expanded()) {
            simulation::layer_tree::EventColumns<V> events;
            // Events are read only when the piece's first delta is before now; a piece not yet
            // reached is built from a default EventColumns.
            if (tavrin::LogicalTime{e->physical, e->start_delta} < now) {
                events = array.events_in_range(e->physical, e->start_delta, e->end_delta);
            }
            tile::build_from_events(t, *e, std::span<const tavrin::LogicalTime>(events.times),
                                    std::span<const V>(events.values),
                                    e->deltas_per_bin(context.glitch_binning_factor), now, writer);
        } else {
            const auto& c = *range.as_collapsed();
            std::optional<simulation::layer_tree::BinsInRange<V>> bins;
            // A collapsed range starting at or after now.physical passes no bins (nullopt) to
            // build_from_bins.
            if (c.start < now.physical) bins = bins_of(c);
            tile::build_from_bins(t, bins, c.start, context.binning_factor, now.physical, writer);
        }
    };
    // The span of the Collapsed ranges only; with none, lo stays above hi and the job counts as
    // narrow.
    std::uint64_t lo = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t hi = 0;
    for (const TileRange& range : ranges) {
        if (const auto* c = range.as_collapsed()) {
            lo = std::min(lo, c->start);
            hi = std::max(hi, c->end);
        }
    }
    const bool wide =
        lo < hi && array.shards_starting_before(hi) > array.first_shard_ending_at_or_after(lo) + 1;
    out.tiles.reserve(out.tiles.size() + ranges.size());
    // A single range, or a span that is not wide, is built on this thread one range at a time.
    if (ranges.size() < 2 || !wide) {
        // append_tile copies the builder's bytes out before the next range reuses it.
        tile::TileBuilder t;  // one builder serves every tile in turn
        for (const TileRange& range : ranges) {
            build_one(range, t);
            append_tile(out, t, range, W::encoding);
        }
        return;
    }
    // One builder per range keeps parallel builds apart; appending them afterwards in range order
    // gives the same layout as the sequential path.
    std::vector<tile::TileBuilder> built(ranges.size());
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(std::size_t{0}, ranges.size(),
                          [&](std::size_t i) { build_one(ranges[i], built[i]); });
    });
    // The payload is grown once to the total of all builders' bytes before copying.
    std::size_t total = 0;
    for (const auto& t : built) total += t.draw_elements().size() + t.labels().size();
    out.bytes.reserve(out.bytes.size() + total);
    for (std::size_t i = 0; i < ranges.size(); ++i) append_tile(out, built[i], ranges[i], W::encoding);
}

template <class T>
void build_plain(const simulation::PlainWaveform<T>& w, const SignalTileJob& job,
                 const TileGenerationContext& context, JobTiles& out) {
    // Bins over the collapsed span at the view's binning factor, bounded by the simulation's
    // physical time.
    const auto bins_of = [&](const TileRange::Collapsed& c) {
        return w.tree.bins_in_range({c.start, c.end}, context.binning_factor,
                                    context.simulation_time.physical);
    };
    const auto& array = w.tree.array();
    // Bit and Logic use LogicU8Writer; int32_t and int64_t use NumberWriter with a range in their
    // own type; any other T uses the double range.
    if constexpr (std::is_same_v<T, signal_values::Bit> || std::is_same_v<T, signal_values::Logic>) {
        build_ranges(array, tile::LogicU8Writer<T>{}, bins_of, job, context, out);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        build_ranges(array, tile::NumberWriter<T>(y_range_i32(job.y_range, w.limits)), bins_of, job, context,
                     out);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        build_ranges(array, tile::NumberWriter<T>(y_range_i64(job.y_range, w.limits)), bins_of, job, context,
                     out);
    } else {
        build_ranges(array, tile::NumberWriter<T>(y_range_f64(job.y_range, w.limits)), bins_of, job, context,
                     out);
    }
}

template <class T>
void build_composite(const simulation::CompositeWaveform<T>& w, const SignalTileJob& job,
                     const TileGenerationContext& context, JobTiles& out) {
    const auto bins_of = [&](const TileRange::Collapsed& c) {
        return tile::composite_bins_in_range(w.tree, c.start, c.end, context.binning_factor,
                                             context.simulation_time.physical);
    };
    const auto& array = w.tree.array();
    // Binary composites are drawn as string literals of w.width; other representations as numbers
    // with an int128 range.
    if (w.representation == ArrayRepresentation::Binary) {
        build_ranges(array, tile::StringLiteralWriter<T>{w.width}, bins_of, job, context, out);
        return;
    }
    const tile::NumberWriter<T> writer(y_range_composite(job.y_range, w.limits, w.representation), w.width,
                                       w.representation);
    build_ranges(array, writer, bins_of, job, context, out);
}

}  // namespace

std::optional<std::pair<std::int32_t, std::int32_t>> y_range_i32(
    const std::optional<protocol::MinMax>& client,
    const std::optional<simulation::NumberLimits<std::int32_t>>& tracked) {
    return choose<std::int32_t>(client, to_i32, pair_of(tracked));
}

std::optional<std::pair<std::int64_t, std::int64_t>> y_range_i64(
    const std::optional<protocol::MinMax>& client,
    const std::optional<simulation::NumberLimits<std::int64_t>>& tracked) {
    return choose<std::int64_t>(client, to_i64, pair_of(tracked));
}

std::optional<std::pair<double, double>> y_range_f64(
    const std::optional<protocol::MinMax>& client,
    const std::optional<simulation::NumberLimits<double>>& tracked) {
    return choose<double>(client, to_f64, pair_of(tracked));
}

std::optional<std::pair<int128, int128>> y_range_composite(
    const std::optional<protocol::MinMax>& client, const std::optional<simulation::CompositeLimits>& tracked,
    ArrayRepresentation representation) {
    std::optional<std::pair<int128, int128>> limits;
    // Tracked limits count only when known_seen is set; Signed takes the signed pair, every other
    // representation the unsigned one.
    if (tracked && tracked->known_seen) {
        if (representation == ArrayRepresentation::Signed) {
            limits = std::pair<int128, int128>{tracked->signed_min, tracked->signed_max};
        } else {
            limits = std::pair<int128, int128>{tracked->unsigned_min, tracked->unsigned_max};
        }
    }
    return choose<int128>(client, to_i128, limits);
}

JobTiles generate_covered_tiles(const SignalTileJob& job, const TileGenerationContext& context) {
    JobTiles out;
    // A job without a tree or ranges yields no tiles and no bytes.
    if (!job.tree || !job.ranges) return out;
    // A stamp of 0 means none was given, so a fresh one is taken; generate_tiles fills it for a
    // whole pass.
    const std::uint64_t stamp =
        context.read_stamp != 0 ? context.read_stamp : simulation::layer_tree::DecodeBudget::next_stamp();
    simulation::read_decoding_outside_lock(*job.tree, kLockSite, kHoldThreshold, stamp,
                                           [&](const auto& buffer) {
                                               // Reset first so that out holds only what this run
                                               // of the callback built.
                                               out = JobTiles{};
                                               // Storage whose tree has width() is a composite
                                               // waveform; all others are plain.
                                               std::visit(Overloaded{[&](const auto& w) {
                                                              if constexpr (requires { w.tree.width(); }) {
                                                                  build_composite(w, job, context, out);
                                                              } else {
                                                                  build_plain(w, job, context, out);
                                                              }
                                                          }},
                                                          buffer.storage());
                                           });
    return out;
}

// Joins job bytes in results order, shifting each tile's start_index by the bytes before its job:
// with a first job of 100 bytes, a second job's tile at 0 becomes 100.
GeneratedTiles concatenate_tiles(std::vector<std::pair<FrontendSignalId, JobTiles>> results) {
    std::size_t total = 0;
    for (const auto& r : results) total += r.second.bytes.size();
    GeneratedTiles out;
    out.bytes.reserve(total);
    out.signals.reserve(results.size());
    for (auto& [element, job] : results) {
        const std::uint64_t offset = out.bytes.size();
        out.bytes.append(reinterpret_cast<const char*>(job.bytes.data()), job.bytes.size());
        // Swapping with an empty vector frees the job's buffer as soon as it is copied, so both
        // copies are not kept until the end.
        std::vector<std::uint8_t>().swap(job.bytes);
        for (auto& m : job.tiles) m.start_index += offset;
        out.signals.push_back(SignalTiles{element, std::move(job.tiles)});
    }
    return out;
}

Result<GeneratedTiles> generate_tiles(const std::vector<SignalTileJob>& jobs,
                                      const TileGenerationContext& pass_context) {
    // No jobs: an empty result, without taking a stamp.
    if (jobs.empty()) return GeneratedTiles{};
    // One stamp for every job of the pass: no job drops what another read.
    TileGenerationContext context = pass_context;
    if (context.read_stamp == 0) context.read_stamp = simulation::layer_tree::DecodeBudget::next_stamp();
    std::vector<std::pair<FrontendSignalId, JobTiles>> results(jobs.size());
    try {
        // Each job writes only its own slot, so results need no lock and keep the order of jobs.
        tbb::parallel_for(std::size_t{0}, jobs.size(), [&](std::size_t i) {
            results[i] = {jobs[i].element, generate_covered_tiles(jobs[i], context)};
        });
    } catch (const ErrorException& e) {
        return fail(e.error());
    } catch (const std::exception& e) {
        return fail(Error(e.what()));
    }
    // Concatenation runs only after every job finished without an exception.
    return concatenate_tiles(std::move(results));
}

}  // namespace quarrow::waveform::tile_generation
