// The status-bar value manager: the latest getStatusBarValue request answered.
#include "waveform/status_bar_value_manager.hpp"

#include <chrono>
#include <utility>

#include "simulation/state.hpp"
#include "telemetry/log.hpp"

namespace quarrow::waveform {

using protocol::WaveformMessageFromQuarrow;

// Only the request field is replaced. A request that is still waiting is overwritten, so only the
// latest one is answered.
void StatusBarUpdateBucket::set_request(const protocol::ValueAtRequest& request) {
    modify([&](StatusBarPending& p) { p.request = request; });
}

StatusBarValueManager::StatusBarValueManager(SimulationStateHandle simulation)
    : simulation_(std::move(simulation)) {}

// The manager and the sender are moved into the handler. serve_bucket hands the handler each
// pending state it takes from the bucket.
runtime::Task<void> StatusBarValueManager::run(StatusBarValueManager manager,
                                               std::shared_ptr<StatusBarUpdateBucket> bucket,
                                               OutgoingSender outgoing) {
    return serve_bucket(
        bucket, [manager = std::move(manager), outgoing = std::move(outgoing)](StatusBarPending pending) {
            // A pending state without a request produces no answer.
            if (!pending.request) return;
            // The look-up runs before the send. Requests that arrive during it merge in the bucket
            // instead of queuing.
            auto value = manager.get_value_at(*pending.request);
            // A failed send goes to send_or_log with this target and text, not to the caller of
            // run.
            send_or_log(
                outgoing,
                WaveformMessageFromQuarrow{WaveformMessageFromQuarrow::GotStatusBarValue{std::move(value)}},
                kLogTarget, "Failed to send StatusBar Value to waveform client");
        });
}

runtime::TaskHandle StatusBarValueManager::spawn(runtime::Executor executor, StatusBarValueManager manager,
                                                 std::shared_ptr<StatusBarUpdateBucket> bucket,
                                                 OutgoingSender outgoing, runtime::OnFailure on_failure) {
    return runtime::spawn(std::move(executor),
                          run(std::move(manager), std::move(bucket), std::move(outgoing)),
                          "status bar value manager", std::move(on_failure));
}

std::optional<std::string> StatusBarValueManager::get_value_at(
    const protocol::ValueAtRequest& request) const {
    // The simulation state stays locked for the look-up through `state`. The label and the 5 ms
    // threshold are passed to lock_with_threshold.
    auto state = simulation_->lock_with_threshold("Get value at", std::chrono::milliseconds(5));
    // A request without a binning factor passes zero.
    auto value = state->get_status_bar_value(request.element, request.time, request.binning_factor_or_zero());
    // The client still gets a GotStatusBarValue, with an empty value.
    if (!value.ok()) return std::nullopt;  // no waveform: answered with null, silently
    return std::move(value).value();
}

}  // namespace quarrow::waveform
