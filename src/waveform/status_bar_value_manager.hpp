// The status-bar value manager of one waveform client: a task that answers
// getStatusBarValue requests. Requests that arrive while a look-up runs merge
// in the bucket, so only the latest unanswered one is answered.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "waveform/protocol/records.hpp"
#include "waveform/update_bucket.hpp"

namespace quarrow::waveform {

struct StatusBarPending {
    std::optional<protocol::ValueAtRequest> request;
    friend bool operator==(const StatusBarPending&, const StatusBarPending&) = default;
};

class StatusBarUpdateBucket : public UpdateBucket<StatusBarPending> {
public:
    StatusBarUpdateBucket()
        : UpdateBucket("StatusBarUpdateBucket::modify", "StatusBarUpdateBucket::wait_for_update") {}

    // Replaces any unanswered request; raises the wake-up.
    void set_request(const protocol::ValueAtRequest& request);
};

class StatusBarValueManager {
public:
    static constexpr const char* kLogTarget = "quarrow::waveform::status_bar_value_manager";

    explicit StatusBarValueManager(SimulationStateHandle simulation);

    // The task body: one answer per taken request, forever (until aborted).
    static runtime::Task<void> run(StatusBarValueManager manager,
                                   std::shared_ptr<StatusBarUpdateBucket> bucket, OutgoingSender outgoing);
    // Starts run; `on_failure` learns of an exception that ends it.
    static runtime::TaskHandle spawn(runtime::Executor executor, StatusBarValueManager manager,
                                     std::shared_ptr<StatusBarUpdateBucket> bucket, OutgoingSender outgoing,
                                     runtime::OnFailure on_failure = {});

    // The display text at the request's time; none when there is no value or
    // the element has no waveform.
    std::optional<std::string> get_value_at(const protocol::ValueAtRequest& request) const;

private:
    SimulationStateHandle simulation_;
};

}  // namespace quarrow::waveform
