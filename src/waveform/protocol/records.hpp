// Records of the waveform protocol: how the front end names a signal element
// and its view, the JSON forms of the per-signal summary and value texts the
// store computes (simulation/records.hpp), and the value, search, y-range and
// representation requests it sends. Each has its JSON form (read, written
// or both) and a diagnostic text.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "json/json.hpp"
#include "simulation/records.hpp"
#include "tavrin/src/time.hpp"
#include "waveform/protocol/numeric.hpp"

namespace quarrow::waveform::protocol {

// The store's records, as the protocol names them.
using simulation::FrontendSignalId;
using simulation::MinMax;
using simulation::SelectedValue;
using simulation::SignalInformation;
using simulation::to_string;

// Time units per display bin (the client's zoom); never 0 once read.
using BinningFactor = std::uint64_t;
// Delta cycles per bin in an expanded physical time; never 0 once read.
using GlitchBinningFactor = std::uint64_t;

// The value range against which an element's values are drawn. Its JSON form
// is an object whose own keys are "min" and "max" (other keys ignored).
struct ValueRange {
    MinMax min_max;
    friend bool operator==(const ValueRange&, const ValueRange&) = default;
};

// What the client shows: the left edge of its canvas, its zoom and its width.
struct VisibleWaveformSection {
    tavrin::PhysicalTime start_physical = 0;
    std::optional<tavrin::Delta> start_delta;
    BinningFactor binning_factor = 1;
    std::uint32_t canvas_width = 0;  // bins
    friend bool operator==(const VisibleWaveformSection&, const VisibleWaveformSection&) = default;
};

// The y range of one element; none drops a range set before, and the tiles
// then follow the element's value limits.
struct SetSignalYRangeRequest {
    FrontendSignalId element;
    std::optional<ValueRange> range;
    friend bool operator==(const SetSignalYRangeRequest&, const SetSignalYRangeRequest&) = default;
};

// How a composite signal of bits is to be shown. The number is kept as
// received; array_representation_from_number maps it when the request is handled.
struct ChangeArrayRepresentationRequest {
    tavrin::SignalInstanceId id = 0;  // never 0 once read
    std::uint32_t representation = 0;
    friend bool operator==(const ChangeArrayRepresentationRequest&,
                           const ChangeArrayRepresentationRequest&) = default;
};

// The status-bar query.
struct ValueAtRequest {
    FrontendSignalId element;
    tavrin::LogicalTime time;
    std::optional<std::uint64_t> binning_factor;  // never 0 when present

    // 0 stands for "none" where the value lookup takes a plain number.
    std::uint64_t binning_factor_or_zero() const noexcept { return binning_factor.value_or(0); }
    friend bool operator==(const ValueAtRequest&, const ValueAtRequest&) = default;
};

// Search for the next (or, reversed, previous) value change among signals.
struct FindNextTransitionRequest {
    tavrin::PhysicalTime current_time = 0;
    std::vector<FrontendSignalId> selected_signals;
    bool reverse = false;
    friend bool operator==(const FindNextTransitionRequest&, const FindNextTransitionRequest&) = default;
};

// Search for the next (or previous) time at which a value occurs. The answer
// names the entry it was found in by one of the client's identifiers.
struct NextTimestampOffValueRequest {
    tavrin::PhysicalTime current_physical_time = 0;
    std::string query;
    bool reverse = false;
    std::vector<std::uint32_t> frontend_entry_identifiers;
    std::vector<FrontendSignalId> signal_subscription_requests;
    friend bool operator==(const NextTimestampOffValueRequest&,
                           const NextTimestampOffValueRequest&) = default;
};

// --- Reading (checked JSON texts; object or array form) ----------------------

Result<FrontendSignalId> read_frontend_signal_id(const json::RawValue& v);
// {"physical": string-encoded u64, "delta": string-encoded u64}
Result<tavrin::LogicalTime> read_logical_time(const json::RawValue& v);
Result<MinMax> read_min_max(const json::RawValue& v);
// An object only; "min" and "max" read as NumericValueJavascript.
Result<ValueRange> read_value_range(const json::RawValue& v);
Result<VisibleWaveformSection> read_visible_waveform_section(const json::RawValue& v);
Result<SetSignalYRangeRequest> read_set_signal_y_range_request(const json::RawValue& v);
Result<ChangeArrayRepresentationRequest> read_change_array_representation_request(const json::RawValue& v);
// A JSON array of FrontendSignalId ("a sequence" otherwise).
Result<std::vector<FrontendSignalId>> read_frontend_signal_ids(const json::RawValue& v);
Result<ValueAtRequest> read_value_at_request(const json::RawValue& v);
Result<FindNextTransitionRequest> read_find_next_transition_request(const json::RawValue& v);
Result<NextTimestampOffValueRequest> read_next_timestamp_off_value_request(const json::RawValue& v);

// --- Writing -----------------------------------------------------------------

// {"physical":"1500","delta":"2"}
using tavrin::write_json;
// {"signalId":5,"elementIndex":3}; "elementIndex" left out for a whole signal.
void write_json(json::Writer& w, const FrontendSignalId& id);
// {"min":…,"max":…}
void write_json(json::Writer& w, const MinMax& m);
// {"element":…,"valueLimits":…|null,"firstTimestamp":"…","latestTimestamp":"…","numberTrackedValues":n}
void write_json(json::Writer& w, const SignalInformation& s);
// {"element":…,"value":"…"|null}
void write_json(json::Writer& w, const SelectedValue& s);

// A JSON array of records, each written by its write_json.
template <typename T>
void write_list(json::Writer& w, const std::vector<T>& items) {
    w.begin_array();
    for (const T& item : items) write_json(w, item);
    w.end_array();
}

template <typename T>
std::string to_json(const T& record) {
    std::string out;
    json::Writer w(out);
    write_json(w, record);
    return out;
}

// --- Diagnostic forms ----------------------------------------------------------

std::string debug(const FrontendSignalId& id);
// "[FrontendSignalId(1), FrontendSignalId(2[0])]"; "[]" when empty.
std::string debug(const std::vector<FrontendSignalId>& ids);
std::string debug(const MinMax& m);
std::string debug(const ValueRange& r);
std::string debug(const VisibleWaveformSection& s);
std::string debug(const SetSignalYRangeRequest& r);
std::string debug(const ChangeArrayRepresentationRequest& r);
std::string debug(const ValueAtRequest& r);
std::string debug(const FindNextTransitionRequest& r);
std::string debug(const NextTimestampOffValueRequest& r);

}  // namespace quarrow::waveform::protocol
