// Acting on one request of a running waveform client: bucket edits for the
// worker tasks, subscriptions, markers, and the queries answered at once.
#include <utility>
#include <variant>
#include <vector>

#include "common/overloaded.hpp"
#include "telemetry/log.hpp"
#include "waveform/connection.hpp"
#include "waveform/protocol/numeric.hpp"
#include "waveform/selected_values_manager.hpp"

namespace quarrow::waveform::connection {

namespace {

using Req = WaveformMessageToQuarrow;
using Msg = WaveformMessageFromQuarrow;

}  // namespace

// Dispatches one decoded request on its variant alternative. Handlers that only edit a bucket
// return success at once and leave the work to that bucket's task. Query handlers answer here with
// a sent message, and their Result is the result of that send. Subscribing can also fail with the
// controller's tracking error.
Result<void> WaveformConnection::handle_incoming_waveform_message(WaveformMessageToQuarrow message) {
    return std::visit(
        Overloaded{
            [&](Req::Init& r) -> Result<void> {
                // An Init arriving here is logged as an error with both ids and otherwise ignored.
                // It returns success, so it does not fail the request.
                QLOG_ERROR(kTarget, "Double initialized connection",
                           log::f("connection_id", client_id_text(connection_id_)),
                           log::f("simulation_id", tavrin::simulation_id_text(r.simulation_id)));
                return {};
            },
            [&](Req::VisibleWaveformSection& r) -> Result<void> {
                // set_binning_factor is a quiet bucket edit, so the new factor is only used by the
                // next selected-values pass that something else starts. The tile bucket receives
                // the whole section.
                selected_values_bucket_->set_binning_factor(r.section.binning_factor);
                tile_bucket_->set_section(r.section);
                return {};
            },
            [&](Req::VisibleSignals& r) -> Result<void> {
                // The selected-values bucket takes the list by value and so gets a copy. This must
                // come before the move into the tile bucket, which leaves r.visible_signals
                // unspecified.
                selected_values_bucket_->set_visible_signals(r.visible_signals);
                tile_bucket_->set_visible_signals(std::move(r.visible_signals));
                return {};
            },
            [&](Req::SubscribeToSignals& r) -> Result<void> {
                // The state guard is a temporary and is released at the end of this statement. The
                // element and composite ids it expands to are then used without it.
                auto [elements, composites] = state_->lock("WaveformConnection::request_signal_tracking")
                                                  ->expand_subscription_requests(r.signals);
                tracked_elements_.insert(elements.begin(), elements.end());
                tracked_composites_.insert(composites.begin(), composites.end());
                // The controller creates the buffers before the selected-values
                // task is woken with the new signals, so that it finds them.
                auto tracked = controller_->lock("WaveformConnection::request_signal_tracking")
                                   ->track_signals(elements, composites, connection_id_);
                // The selected-values bucket is told of the signals, and its pass woken, even when
                // track_signals failed. The tracking error is returned only afterwards.
                selected_values_bucket_->add_signals(r.signals);
                if (!tracked.ok()) return tracked;
                // The state is locked for the look-up only; each buffer is
                // then locked on its own while its statistics are read.
                auto buffers = state_->lock("WaveformConnection::request_signal_tracking:signal_information")
                                   ->find_buffers(elements, composites);
                // The state lock taken for find_buffers has already been released here, so reading
                // the statistics holds no state lock.
                auto information = simulation::SimulationState::signal_information_of(buffers);
                // An empty information list sends no update.
                if (information.empty()) return {};
                return send(Msg::SimulationInformationUpdate{std::move(information)});
            },
            [&](Req::UnsubscribeFromSignals& r) -> Result<void> {
                // Unsubscribing expands the request the same way as subscribing, so the same
                // element and composite ids are dropped. remove_signals is quiet, so the removal
                // only shows in the next pass another change starts. The controller's untrack
                // result is not checked.
                auto [elements, composites] = state_->lock("WaveformConnection::unrequest_signal_tracking")
                                                  ->expand_subscription_requests(r.signals);
                for (const auto& e : elements) tracked_elements_.erase(e);
                for (const auto& c : composites) tracked_composites_.erase(c);
                selected_values_bucket_->remove_signals(r.signals);
                controller_->lock("WaveformConnection::unrequest_signal_tracking")
                    ->untrack_signals(elements, composites, connection_id_);
                return {};
            },
            [&](Req::SetMarkerTime& r) -> Result<void> {
                // The marker time wakes the selected-values pass; a time that differs from the
                // manager's last one makes it resend every visible signal. The shared markers also
                // store the time per connection and simulation, with the optional name.
                selected_values_bucket_->set_marker_time(r.time);
                client_markers_->lock("WaveformConnection::set_marker_time")
                    ->set_marker(connection_id_, simulation_id_, r.time, std::move(r.name));
                return {};
            },
            [&](Req::SetWaveformClientFocused&) -> Result<void> {
                client_markers_->lock("WaveformConnection::set_waveform_client_focused")
                    ->set_focused_client(connection_id_, simulation_id_);
                return {};
            },
            [&](Req::ChangeArrayRepresentation& r) -> Result<void> {
                const auto representation = protocol::array_representation_from_number(r.data.representation);
                // The state's representation changes before either worker is
                // woken, so no pass renders with the old one and then sleeps.
                state_->lock("Change representation")->change_representation(r.data.id, representation);
                // recreate_signal and change_representation wake the two workers only after the
                // state holds the new representation.
                tile_bucket_->recreate_signal(r.data.id);
                selected_values_bucket_->change_representation(r.data.id);
                return {};
            },
            [&](Req::GetStatusBarValue& r) -> Result<void> {
                // The status bar value is not computed here; the bucket's task answers it.
                status_bar_bucket_->set_request(r.request);
                return {};
            },
            [&](Req::GetNextTimestampOfValue& r) -> Result<void> {
                const auto& q = r.value;
                auto found = state_->lock("WaveformConnection::get_next_timestamp_of_value")
                                 ->next_timestamp_of_value(q.frontend_entry_identifiers,
                                                           q.signal_subscription_requests,
                                                           q.current_physical_time, q.query, q.reverse);
                // When no timestamp is found the reply carries an empty result, so every such
                // request gets an answer.
                std::optional<protocol::NextTimestampOfValueResult> result;
                if (found) result = protocol::NextTimestampOfValueResult{found->first, found->second};
                return send(Msg::GotNextTimestampOfValue{result});
            },
            [&](Req::ExpandedPhysicalTime& r) -> Result<void> {
                tile_bucket_->expand_physical_time(r.time);
                return {};
            },
            [&](Req::CollapsedPhysicalTime& r) -> Result<void> {
                tile_bucket_->collapse_physical_time(r.time);
                return {};
            },
            [&](Req::GlitchBinningFactor& r) -> Result<void> {
                tile_bucket_->set_glitch_binning_factor(r.glitch_binning_factor);
                return {};
            },
            [&](Req::GetGreatestDeltaAtPhysicalTime& r) -> Result<void> {
                // Only tracked elements are searched for the delta; tracked composites are not
                // passed.
                auto delta = state_->lock("WaveformConnection::get_greatest_delta_at_physical_time")
                                 ->get_greatest_delta_at_physical_time(tracked_elements_, r.time);
                // The reply pairs the requested physical time with the found delta as one
                // LogicalTime.
                return send(Msg::GetGreatestDeltaAtPhysicalTime{tavrin::LogicalTime{r.time, delta}});
            },
            [&](Req::FindTransition& r) -> Result<void> {
                auto transition = state_->lock("WaveformConnection::find_closest_transition")
                                      ->find_closest_transition(r.data.selected_signals, r.data.current_time,
                                                                r.data.reverse);
                return send(Msg::NextTransition{transition});
            },
            [&](Req::GetSubscribedSignalValues& r) -> Result<void> {
                // Composites come first, as entries without an element, then each tracked element
                // with its signal and element.
                std::vector<FrontendSignalId> entries;
                entries.reserve(tracked_composites_.size() + tracked_elements_.size());
                for (auto id : tracked_composites_) entries.push_back(FrontendSignalId{id, std::nullopt});
                for (const auto& e : tracked_elements_)
                    entries.push_back(FrontendSignalId{e.signal, e.element});
                // find_waveforms leaves out ids without a waveform, so the reply can hold fewer
                // values than tracked ids. values_at runs with binning factor 0 and blocks this
                // handler until every parallel job is done.
                auto found =
                    find_waveforms(state_, entries, "WaveformConnection::get_subscribed_signal_values");
                auto values = values_at(found, r.time, 0);
                return send(Msg::GotSubscribedSignalValues{std::move(values)});
            },
            [&](Req::SetSignalYRange& r) -> Result<void> {
                // The range is moved into the tile bucket; that bucket's task applies it.
                tile_bucket_->set_signal_y_range(r.y_range.element, std::move(r.y_range.range));
                return {};
            },
        },
        message.v);
}

}  // namespace quarrow::waveform::connection
