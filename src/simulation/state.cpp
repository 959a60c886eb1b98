#include "simulation/state.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "telemetry/log.hpp"

namespace quarrow::simulation {

namespace {

using tavrin::LogicalTime;
using tavrin::SignalElementId;
using tavrin::SignalType;

constexpr std::string_view kTarget = "quarrow::simulation::state";
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::string element_text(SignalElementId id) { return tavrin::signal_element_id_debug(id); }

void warn_unsupported_element(SignalElementId id) {
    QLOG_WARN(kTarget, "Skipping signal with unsupported type at element index",
              log::f("signal_element_id", element_text(id)));
}

// The store kind of a scalar element type; none for arrays, records and unsupported types.
std::optional<ValueKind> scalar_kind(const SignalType& t) {
    if (std::holds_alternative<SignalType::Bit>(t.v)) return ValueKind::Bit;
    if (std::holds_alternative<SignalType::Logic>(t.v)) return ValueKind::Logic;
    if (std::holds_alternative<SignalType::Real>(t.v)) return ValueKind::F64;
    if (const auto* i = std::get_if<SignalType::Integer>(&t.v)) {
        const bool fits_32 = i->min >= std::numeric_limits<std::int32_t>::min() &&
                             i->max <= std::numeric_limits<std::int32_t>::max();
        return fits_32 ? ValueKind::I32 : ValueKind::I64;
    }
    return std::nullopt;
}

// Events per thread below which an update is not spread further: handing a
// few events to another thread costs more wake-ups than it saves.
constexpr std::size_t kParallelAppendEvents = 4096;

// Runs f(0) .. f(n - 1), where job i weighs weight(i): on the calling thread
// for a light update, otherwise in a few contiguous groups of about equal
// weight, one task each (one wake-up per group, not per job). Isolated, so
// that a thread waiting here never picks up unrelated work that could need a
// lock this caller holds.
template <typename W, typename F>
void parallel_jobs(std::size_t n, W&& weight, F&& f) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += weight(i);
    const std::size_t groups = std::min(n, total / kParallelAppendEvents);
    if (groups <= 1) {
        for (std::size_t i = 0; i < n; ++i) f(i);
        return;
    }
    std::vector<std::size_t> starts{0};
    std::size_t sum = 0;
    for (std::size_t i = 0; i < n && starts.size() < groups; ++i) {
        sum += weight(i);
        if (sum * groups >= total * starts.size()) starts.push_back(i + 1);
    }
    starts.push_back(n);
    // One arena for every batch: the handler runs on whichever runtime thread
    // is free, and each of those would otherwise have an arena of its own, to
    // which the pool's workers move only slowly; in one arena they stay
    // between the batches of a busy simulator.
    static tbb::task_arena arena;
    arena.execute([&] {
        tbb::this_task_arena::isolate([&] {
            tbb::parallel_for(
                tbb::blocked_range<std::size_t>(0, starts.size() - 1, 1),
                [&](const tbb::blocked_range<std::size_t>& r) {
                    for (std::size_t g = r.begin(); g < r.end(); ++g)
                        for (std::size_t i = starts[g]; i < starts[g + 1]; ++i) f(i);
                },
                tbb::simple_partitioner());
        });
    });
}

}  // namespace

SimulationState::SimulationState(tavrin::SimulationId simulation_id,
                                 std::shared_ptr<const SignalDescriptors> descriptors)
    : simulation_id_(simulation_id), descriptors_(std::move(descriptors)) {}

std::string SimulationState::mutex_name(tavrin::SimulationId simulation_id) {
    return "SimulationState(" + tavrin::simulation_id_text(simulation_id) + ")";
}

std::shared_ptr<parkmeter::MeteredMutex<SimulationState>> SimulationState::create_shared(
    tavrin::SimulationId simulation_id, std::shared_ptr<const SignalDescriptors> descriptors) {
    return std::make_shared<parkmeter::MeteredMutex<SimulationState>>(
        std::in_place, mutex_name(simulation_id), simulation_id, std::move(descriptors));
}

void SimulationState::track_signal(SignalElementId id) {
    if (waveforms_.contains(id)) return;
    QLOG_DEBUG(kTarget, "Creating new signal", log::f("signal_element_id", element_text(id)));
    const SignalType* type = descriptors_->get(id.signal);
    if (!type) {
        QLOG_WARN(kTarget, "Skipping signal not found in design hierarchy", log::f("signal_id", id.signal));
        warn_unsupported_element(id);
        return;
    }
    const SignalType* element = element_type(*type, id.element);
    const auto kind = element ? scalar_kind(*element) : std::nullopt;
    if (!kind) {
        QLOG_WARN(kTarget, "Skipping signal element index out of range or unsupported type",
                  log::f("signal_id", id.signal), log::f("element_index", id.element));
        warn_unsupported_element(id);
        return;
    }
    waveforms_.emplace(id, std::make_shared<parkmeter::MeteredMutex<WaveformBuffer>>(
                               WaveformBuffer::plain(*kind, id),
                               fmt::format("SimulationState::waveform({}[{}])", id.signal, id.element)));
}

void SimulationState::track_composite_signal(std::uint32_t signal) {
    if (composite_waveforms_.contains(signal)) return;
    const SignalType* type = descriptors_->get(signal);
    if (!type) {
        QLOG_WARN(kTarget, "Skipping signal not found in design hierarchy", log::f("id", signal));
        return;
    }
    const auto* array = std::get_if<SignalType::Array>(&type->v);
    if (!array) return;
    std::optional<ValueKind> kind;
    if (std::holds_alternative<SignalType::Bit>(array->element_type->v)) kind = ValueKind::BitComposite;
    if (std::holds_alternative<SignalType::Logic>(array->element_type->v)) kind = ValueKind::LogicComposite;
    if (!kind) return;
    composite_waveforms_.emplace(signal, std::make_shared<parkmeter::MeteredMutex<WaveformBuffer>>(
                                             WaveformBuffer::composite(*kind, signal, array->element_count),
                                             fmt::format("SimulationState::compositeWaveform({})", signal)));
}

std::vector<SignalInformation> SimulationState::append_events(
    const tavrin::from_simulator::EventsUpdate& update) {
    simulation_time_ = update.time_range.end;

    // One job per buffer that the update touches: a plain buffer takes its
    // entries in update order (an element may appear twice), a composite
    // buffer all entries of its signal. Jobs own separate buffers, so they run
    // in parallel, each under its own buffer's lock and nothing else; the
    // answers are put back into the order of a one-by-one pass.
    struct Job {
        const BufferHandle* buffer = nullptr;
        std::vector<std::size_t> entries;                    // plain: entry indices, in order
        std::vector<ElementEvents> composite;                // composite: the signal's entries
        std::vector<std::optional<SignalInformation>> info;  // one per entry, or one for a composite
    };
    std::vector<Job> jobs;
    std::unordered_map<const BufferHandle*, std::size_t> job_of;
    const auto& signals = update.signals;
    for (std::size_t i = 0; i < signals.size(); ++i) {
        auto it = waveforms_.find(signals[i].element_id);
        if (it == waveforms_.end()) continue;
        auto [slot, added] = job_of.try_emplace(&it->second, jobs.size());
        if (added) jobs.push_back(Job{&it->second, {}, {}, {}});
        jobs[slot->second].entries.push_back(i);
    }
    const std::size_t plain_jobs = jobs.size();
    if (!composite_waveforms_.empty()) {
        std::unordered_map<std::uint32_t, std::vector<ElementEvents>> by_signal;
        for (const auto& entry : signals) {
            if (!composite_waveforms_.contains(entry.element_id.signal)) continue;
            by_signal[entry.element_id.signal].push_back(
                ElementEvents{entry.element_id.element, update.events_of(entry)});
        }
        for (const auto& [signal, handle] : composite_waveforms_) {
            auto found = by_signal.find(signal);
            if (found == by_signal.end()) continue;
            jobs.push_back(Job{&handle, {}, std::move(found->second), {}});
        }
    }

    const auto run = [&](Job& job) {
        if (job.entries.empty()) {
            auto buffer = (*job.buffer)
                              ->lock_with_threshold("SimulationState::append_composite_events",
                                                    std::chrono::milliseconds(50));
            job.info.push_back(buffer->append_composite_events(job.composite));
            return;
        }
        auto buffer =
            (*job.buffer)
                ->lock_with_threshold("SimulationState::append_events", std::chrono::milliseconds(20));
        for (std::size_t i : job.entries)
            job.info.push_back(buffer->append_events(update.events_of(signals[i])));
    };
    const auto weight = [&](std::size_t j) {
        std::size_t events = 0;
        for (std::size_t i : jobs[j].entries) events += signals[i].count;
        for (const auto& e : jobs[j].composite) events += e.events.size();
        return events;
    };
    parallel_jobs(jobs.size(), weight, [&](std::size_t j) { run(jobs[j]); });

    // Plain answers in entry order, then composite ones in the map's order.
    std::vector<std::optional<SignalInformation>*> by_entry(signals.size(), nullptr);
    for (std::size_t j = 0; j < plain_jobs; ++j) {
        for (std::size_t k = 0; k < jobs[j].entries.size(); ++k)
            by_entry[jobs[j].entries[k]] = &jobs[j].info[k];
    }
    std::vector<SignalInformation> out;
    for (auto* info : by_entry) {
        if (info && *info) out.push_back(std::move(**info));
    }
    for (std::size_t j = plain_jobs; j < jobs.size(); ++j) {
        if (jobs[j].info.front()) out.push_back(std::move(*jobs[j].info.front()));
    }
    return out;
}

void SimulationState::append_reports(std::span<const tavrin::from_simulator::Report> reports) {
    reports_.insert(reports_.end(), reports.begin(), reports.end());
}

BufferHandle SimulationState::find_waveform(const FrontendSignalId& element) const {
    if (element.element_index) {
        auto it = waveforms_.find(SignalElementId{element.signal_id, *element.element_index});
        return it == waveforms_.end() ? nullptr : it->second;
    }
    auto it = composite_waveforms_.find(element.signal_id);
    return it == composite_waveforms_.end() ? nullptr : it->second;
}

std::pair<std::vector<SignalElementId>, std::vector<std::uint32_t>>
SimulationState::expand_subscription_requests(std::span<const FrontendSignalId> requests) const {
    std::vector<SignalElementId> elements;
    std::vector<std::uint32_t> composites;
    // A request may name a signal or element any number of times (or an
    // element and its whole signal): each element is listed once, so the
    // work and the answer grow with what is named, not with the request.
    std::unordered_set<std::uint32_t> whole_signals;
    std::unordered_set<SignalElementId> seen;
    const auto add = [&](SignalElementId id) {
        if (seen.insert(id).second) elements.push_back(id);
    };
    for (const FrontendSignalId& r : requests) {
        if (!r.element_index && whole_signals.contains(r.signal_id)) continue;
        const SignalType* type = descriptors_->get(r.signal_id);
        if (!type) {
            QLOG_WARN(kTarget, "Skipping signal not found in design hierarchy",
                      log::f("signal_id", r.signal_id));
            continue;
        }
        if (r.element_index) {
            add({r.signal_id, *r.element_index});
            continue;
        }
        whole_signals.insert(r.signal_id);
        if (std::holds_alternative<SignalType::Array>(type->v)) composites.push_back(r.signal_id);
        const std::uint32_t n = type->is_composite() ? type->element_count() : 1;
        for (std::uint32_t e = 0; e < n; ++e) add({r.signal_id, e});
    }
    return {std::move(elements), std::move(composites)};
}

std::vector<BufferHandle> SimulationState::find_buffers(std::span<const SignalElementId> elements,
                                                        std::span<const std::uint32_t> composites) const {
    std::vector<BufferHandle> out;
    out.reserve(elements.size() + composites.size());
    for (const auto& id : elements) {
        if (auto it = waveforms_.find(id); it != waveforms_.end()) out.push_back(it->second);
    }
    for (const auto s : composites) {
        if (auto it = composite_waveforms_.find(s); it != composite_waveforms_.end())
            out.push_back(it->second);
    }
    return out;
}

std::vector<SignalInformation> SimulationState::signal_information_of(std::span<const BufferHandle> buffers) {
    std::vector<SignalInformation> out;
    for (const auto& handle : buffers) {
        auto buffer = handle->lock("SimulationState::signal_information_for");
        if (auto info = buffer->signal_information()) out.push_back(std::move(*info));
    }
    return out;
}

std::vector<SignalInformation> SimulationState::signal_information_for(
    std::span<const FrontendSignalId> requests) const {
    const auto [elements, composites] = expand_subscription_requests(requests);
    return signal_information_of(find_buffers(elements, composites));
}

Result<std::optional<std::string>> SimulationState::get_status_bar_value(const FrontendSignalId& element,
                                                                         LogicalTime time,
                                                                         std::uint64_t binning_factor) const {
    const auto handle = find_waveform(element);
    if (!handle) return failf("Waveform for element {} not found", element);
    auto buffer = handle->lock("SimulationState::get_status_bar_value");
    return buffer->value_text_at(time.physical, time.delta, binning_factor);
}

std::optional<LogicalTime> SimulationState::find_closest_transition(std::span<const FrontendSignalId> signals,
                                                                    tavrin::PhysicalTime current_time,
                                                                    bool reverse) const {
    std::optional<LogicalTime> best;
    for (const FrontendSignalId& s : signals) {
        const auto handle = find_waveform(s);
        if (!handle) continue;
        std::optional<LogicalTime> found;
        {
            auto buffer = handle->lock("SimulationState::find_closest_transition");
            found = reverse ? buffer->previous_event_time_before(current_time, 0)
                            : buffer->next_event_time_after(current_time, kMaxU64);
        }
        if (!found) continue;
        if (!best || (reverse ? *found > *best : *found < *best)) best = found;
    }
    return best;
}

std::optional<std::pair<std::uint32_t, tavrin::PhysicalTime>> SimulationState::search_next_timestamp_of_value(
    std::span<const std::uint32_t> ids, std::span<const BufferHandle> buffers, bool reverse,
    const std::function<std::optional<LogicalTime>(const WaveformBuffer&)>& search) const {
    std::optional<std::pair<std::uint32_t, LogicalTime>> best;
    const std::size_t n = std::min(ids.size(), buffers.size());
    for (std::size_t i = 0; i < n; ++i) {
        std::optional<LogicalTime> found;
        {
            auto buffer = buffers[i]->lock("SimulationState::search_next_timestamp_of_value");
            found = search(*buffer);
        }
        if (!found) continue;
        // The match nearest to the start of the search wins; on equal times the first one stays.
        if (!best || (reverse ? *found > best->second : *found < best->second)) best.emplace(ids[i], *found);
    }
    if (!best) return std::nullopt;
    return std::pair<std::uint32_t, tavrin::PhysicalTime>{best->first, best->second.physical};
}

std::optional<std::pair<std::uint32_t, tavrin::PhysicalTime>> SimulationState::next_timestamp_of_value(
    std::span<const std::uint32_t> frontend_entry_identifiers,
    std::span<const FrontendSignalId> signal_subscription_requests,
    tavrin::PhysicalTime current_physical_time, std::string_view query, bool reverse) const {
    // Requests with a buffer, element requests first; those without one use up no identifier.
    std::vector<BufferHandle> buffers;
    for (const auto& r : signal_subscription_requests) {
        if (!r.element_index) continue;
        if (auto h = find_waveform(r)) buffers.push_back(std::move(h));
    }
    for (const auto& r : signal_subscription_requests) {
        if (r.element_index) continue;
        if (auto h = find_waveform(r)) buffers.push_back(std::move(h));
    }
    if (auto found = search_next_timestamp_of_value(
            frontend_entry_identifiers, buffers, reverse,
            [&](const WaveformBuffer& b) { return b.search_value(current_physical_time, query, reverse); })) {
        return found;
    }
    // Wrap around: search again from the other end of time. The forward
    // search from the start also sees values at physical time 0.
    if (reverse) {
        return search_next_timestamp_of_value(
            frontend_entry_identifiers, buffers, true,
            [&](const WaveformBuffer& b) { return b.search_value(kMaxU64, query, true); });
    }
    return search_next_timestamp_of_value(
        frontend_entry_identifiers, buffers, false,
        [&](const WaveformBuffer& b) { return b.search_value_from_start(query); });
}

tavrin::Delta SimulationState::greatest_delta_of(SignalElementId id,
                                                 tavrin::PhysicalTime physical_time) const {
    auto it = waveforms_.find(id);
    if (it == waveforms_.end()) return 0;
    auto buffer = it->second->lock("SimulationState::get_greatest_delta_at_physical_time");
    return buffer->greatest_delta_at(physical_time);
}

void SimulationState::change_representation(std::uint32_t signal, ArrayRepresentation representation) {
    BufferHandle handle;
    if (auto it = composite_waveforms_.find(signal); it != composite_waveforms_.end()) {
        handle = it->second;
    } else if (auto plain = waveforms_.lower_bound(SignalElementId{signal, 0});
               plain != waveforms_.end() && plain->first.signal == signal) {
        // A tracked signal without a composite buffer: its buffer refuses the
        // change and reports it.
        handle = plain->second;
    } else {
        return;
    }
    handle->lock("Change representation")->change_representation(representation);
}

SelectedValue SimulationState::selected_values_from_buffers(
    const std::pair<FrontendSignalId, BufferHandle>& item, LogicalTime time, std::uint64_t binning_factor) {
    std::optional<std::string> text;
    if (item.second) {
        auto buffer = item.second->lock("SimulationState::selected_values_from_buffers");
        text = buffer->value_text_at(time.physical, time.delta, binning_factor);
    }
    return SelectedValue{item.first, std::move(text)};
}

void SimulationState::trim_trees() { (void)trim_buffers(buffers_to_trim()); }

std::vector<BufferHandle> SimulationState::buffers_to_trim() const {
    std::vector<BufferHandle> buffers;
    buffers.reserve(waveforms_.size() + composite_waveforms_.size());
    for (const auto& [id, handle] : waveforms_) buffers.push_back(handle);
    for (const auto& [signal, handle] : composite_waveforms_) buffers.push_back(handle);
    return buffers;
}

bool SimulationState::trim_buffers(std::span<const BufferHandle> buffers) {
    bool freed = false;
    for (const BufferHandle& handle : buffers) {
        // Compressing and freeing run between the two holds, so that the
        // signal's appends and reads do not wait for them.
        layer_tree::TrimPass pass;
        handle->lock_with_threshold("SimulationState::trim_trees", std::chrono::milliseconds(10))->trim(pass);
        if (pass.has_work()) {
            pass.work();
            handle->lock_with_threshold("SimulationState::trim_trees_2", std::chrono::milliseconds(10))
                ->finish_trim(pass);
        }
        freed = freed || !pass.released().empty();
        pass.release();
    }
    return freed;
}

}  // namespace quarrow::simulation
