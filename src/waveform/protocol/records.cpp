// Reading, writing and diagnostic texts of the waveform protocol's records.
#include "waveform/protocol/records.hpp"

#include <array>
#include <span>
#include <utility>

namespace quarrow::waveform::protocol {

namespace {

using json::Field;
using json::Presence;

// These thin wrappers give each json reader the single-argument form that json::field takes;
// read_nonzero_u32 is the one that rejects 0.
Result<std::uint32_t> read_u32(const json::RawValue& v) { return json::read_u32(v); }
Result<std::uint32_t> read_nonzero_u32(const json::RawValue& v) { return json::read_nonzero_u32(v); }
Result<std::optional<std::uint32_t>> read_optional_u32(const json::RawValue& v) {
    return json::read_optional<std::uint32_t>(v, read_u32);
}
Result<std::string> read_string(const json::RawValue& v) { return json::read_string(v); }
Result<bool> read_bool(const json::RawValue& v) { return json::read_bool(v); }

// Joins the item texts with ", " inside brackets. No items give "[]", and three give "[a, b, c]".
template <typename T, typename F>
void append_list(std::string& out, const std::vector<T>& items, F&& item) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += item(items[i]);
    }
    out += ']';
}

// A factor of 4 prints as Some(BinningFactor(4)); an absent factor prints as None.
std::string optional_binning_factor_debug(const std::optional<BinningFactor>& b) {
    return b ? fmt::format("Some(BinningFactor({}))", *b) : std::string("None");
}

}  // namespace

// --- Reading -------------------------------------------------------------------

Result<FrontendSignalId> read_frontend_signal_id(const json::RawValue& v) {
    // signalId must be a nonzero u32. elementIndex may be left out of an object, which leaves it
    // none and names the whole signal.
    return json::read_struct<FrontendSignalId>(v, "struct FrontendSignalId", [](FrontendSignalId& id) {
        return std::array{
            json::field("signalId", Presence::Required, id.signal_id, read_nonzero_u32),
            json::field("elementIndex", Presence::OptionalInObject, id.element_index, read_optional_u32),
        };
    });
}

Result<std::vector<FrontendSignalId>> read_frontend_signal_ids(const json::RawValue& v) {
    return json::read_vec<FrontendSignalId>(v, read_frontend_signal_id);
}

// Both keys are required, so an object that holds only physical fails instead of taking 0 for
// delta.
Result<tavrin::LogicalTime> read_logical_time(const json::RawValue& v) {
    return json::read_struct<tavrin::LogicalTime>(v, "struct LogicalTime", [](tavrin::LogicalTime& t) {
        return std::array{
            json::field("physical", Presence::Required, t.physical, deserialize_u64_from_javascript),
            json::field("delta", Presence::Required, t.delta, deserialize_u64_from_javascript),
        };
    });
}

namespace {
// Shared by read_min_max and read_value_range so that both read the same two required keys. The
// Fields hold references into m, so m must outlive their use.
std::array<Field, 2> min_max_fields(MinMax& m) {
    return {
        json::field("min", Presence::Required, m.min, read_numeric_value_javascript),
        json::field("max", Presence::Required, m.max, read_numeric_value_javascript),
    };
}
}  // namespace

// Reads a standalone MinMax with the shared field list, named struct MinMax in errors.
Result<MinMax> read_min_max(const json::RawValue& v) {
    return json::read_struct<MinMax>(v, "struct MinMax", min_max_fields);
}

Result<ValueRange> read_value_range(const json::RawValue& v) {
    // The MinMax is flattened into the range's own object: only an object
    // carries it, and its other keys are ignored.
    if (!v.is_object()) return fail(json::invalid_type(v, "struct ValueRange"));
    // The fields bind to r.min_max, so r is filled in place and is returned only after both keys
    // have been read.
    ValueRange r;
    auto fields = min_max_fields(r.min_max);
    // A failure in min or max returns from here, before r is returned.
    QUARROW_TRY(json::read_record_members(v, fields));
    return r;
}

// startPhysical, binningFactor and canvasWidth are required, and startDelta may be left out of an
// object. binningFactor is rejected when it is 0, which keeps the BinningFactor rule.
Result<VisibleWaveformSection> read_visible_waveform_section(const json::RawValue& v) {
    return json::read_struct<VisibleWaveformSection>(
        v, "struct VisibleWaveformSection", [](VisibleWaveformSection& s) {
            return std::array{
                json::field("startPhysical", Presence::Required, s.start_physical,
                            deserialize_u64_from_javascript),
                json::field("startDelta", Presence::OptionalInObject, s.start_delta,
                            deserialize_optional_u64_from_javascript),
                json::field("binningFactor", Presence::Required, s.binning_factor,
                            deserialize_non_zero_u64_from_javascript),
                json::field("canvasWidth", Presence::Required, s.canvas_width, read_u32),
            };
        });
}

// binningFactor may be left out of an object, which leaves it none. When present it must be
// nonzero, so binning_factor_or_zero can use 0 for none without ambiguity.
Result<ValueAtRequest> read_value_at_request(const json::RawValue& v) {
    return json::read_struct<ValueAtRequest>(v, "struct ValueAtRequest", [](ValueAtRequest& r) {
        return std::array{
            json::field("element", Presence::Required, r.element, read_frontend_signal_id),
            json::field("time", Presence::Required, r.time, read_logical_time),
            json::field("binningFactor", Presence::OptionalInObject, r.binning_factor,
                        deserialize_optional_non_zero_u64_from_javascript),
        };
    });
}

// All three keys are required; reverse has no default when reading, even though the struct's
// default is false.
Result<FindNextTransitionRequest> read_find_next_transition_request(const json::RawValue& v) {
    return json::read_struct<FindNextTransitionRequest>(
        v, "struct FindNextTransitionRequest", [](FindNextTransitionRequest& r) {
            return std::array{
                json::field("currentTime", Presence::Required, r.current_time,
                            deserialize_u64_from_javascript),
                json::field("selectedSignals", Presence::Required, r.selected_signals,
                            read_frontend_signal_ids),
                json::field("reverse", Presence::Required, r.reverse, read_bool),
            };
        });
}

// Entry identifiers are plain u32 values and may be 0, unlike signal ids. The subscription
// requests are read as FrontendSignalIds.
Result<NextTimestampOffValueRequest> read_next_timestamp_off_value_request(const json::RawValue& v) {
    return json::read_struct<NextTimestampOffValueRequest>(
        v, "struct NextTimestampOffValueRequest", [](NextTimestampOffValueRequest& r) {
            return std::array{
                json::field("currentPhysicalTime", Presence::Required, r.current_physical_time,
                            deserialize_u64_from_javascript),
                json::field("query", Presence::Required, r.query, read_string),
                json::field("reverse", Presence::Required, r.reverse, read_bool),
                json::field(
                    "frontendEntryIdentifiers", Presence::Required, r.frontend_entry_identifiers,
                    [](const json::RawValue& x) { return json::read_vec<std::uint32_t>(x, read_u32); }),
                json::field("signalSubscriptionRequests", Presence::Required, r.signal_subscription_requests,
                            read_frontend_signal_ids),
            };
        });
}

// range may be left out of an object, which leaves it none: the request that drops a range set
// before.
Result<SetSignalYRangeRequest> read_set_signal_y_range_request(const json::RawValue& v) {
    return json::read_struct<SetSignalYRangeRequest>(
        v, "struct SetSignalYRangeRequest", [](SetSignalYRangeRequest& r) {
            return std::array{
                json::field("element", Presence::Required, r.element, read_frontend_signal_id),
                json::field("range", Presence::OptionalInObject, r.range,
                            [](const json::RawValue& x) {
                                return json::read_optional<ValueRange>(x, read_value_range);
                            }),
            };
        });
}

// id must be nonzero, which keeps the SignalInstanceId rule; representation takes any u32 at this
// stage.
Result<ChangeArrayRepresentationRequest> read_change_array_representation_request(const json::RawValue& v) {
    return json::read_struct<ChangeArrayRepresentationRequest>(
        v, "struct ChangeArrayRepresentationRequest", [](ChangeArrayRepresentationRequest& r) {
            return std::array{
                json::field("id", Presence::Required, r.id, read_nonzero_u32),
                json::field("representation", Presence::Required, r.representation, read_u32),
            };
        });
}

// --- Writing -------------------------------------------------------------------

void write_json(json::Writer& w, const FrontendSignalId& id) {
    w.begin_object();
    w.key("signalId").u64(id.signal_id);
    if (id.element_index) w.key("elementIndex").u64(*id.element_index);
    w.end_object();
}

void write_json(json::Writer& w, const MinMax& m) {
    w.begin_object();
    w.key("min");
    write_json(w, m.min);
    w.key("max");
    write_json(w, m.max);
    w.end_object();
}

// A signal without value limits writes null instead of dropping the key. Both timestamps go
// through u64_string, and the count is written as a number.
void write_json(json::Writer& w, const SignalInformation& s) {
    w.begin_object();
    w.key("element");
    write_json(w, s.element);
    w.key("valueLimits");
    if (s.value_limits) {
        write_json(w, *s.value_limits);
    } else {
        w.null();
    }
    w.key("firstTimestamp").u64_string(s.first_timestamp);
    w.key("latestTimestamp").u64_string(s.latest_timestamp);
    w.key("numberTrackedValues").u64(s.number_tracked_values);
    w.end_object();
}

void write_json(json::Writer& w, const SelectedValue& s) {
    w.begin_object();
    w.key("element");
    write_json(w, s.element);
    w.key("value");
    // A missing value is written as null, so the "value" key is always present.
    if (s.value) {
        w.string(*s.value);
    } else {
        w.null();
    }
    w.end_object();
}

// --- Diagnostic forms ------------------------------------------------------------

std::string debug(const FrontendSignalId& id) { return to_string(id); }

// Delegates to append_list, giving each id its own debug text.
std::string debug(const std::vector<FrontendSignalId>& ids) {
    std::string out;
    append_list(out, ids, [](const FrontendSignalId& id) { return debug(id); });
    return out;
}

std::string debug(const MinMax& m) {
    return "MinMax { min: " + debug(m.min) + ", max: " + debug(m.max) + " }";
}

std::string debug(const ValueRange& r) { return "ValueRange { min_max: " + debug(r.min_max) + " }"; }

// The doubled braces are literal braces in fmt. A start delta of 3 prints as Some(Delta(3)) and a
// missing one as None, and the factor is wrapped as BinningFactor(n).
std::string debug(const VisibleWaveformSection& s) {
    return fmt::format(
        "VisibleWaveformSection {{ start_physical: {}, start_delta: {}, binning_factor: BinningFactor({}), "
        "canvas_width: {} }}",
        tavrin::physical_time_text(s.start_physical),
        s.start_delta ? fmt::format("Some(Delta({}))", *s.start_delta) : std::string("None"),
        s.binning_factor, s.canvas_width);
}

// The time goes through logical_time_text, and an absent factor prints as None through
// optional_binning_factor_debug.
std::string debug(const ValueAtRequest& r) {
    return "ValueAtRequest { element: " + debug(r.element) + ", time: " + tavrin::logical_time_text(r.time) +
           ", binning_factor: " + optional_binning_factor_debug(r.binning_factor) + " }";
}

// reverse prints as the word true or false, followed by the closing brace.
std::string debug(const FindNextTransitionRequest& r) {
    return "FindNextTransitionRequest { current_time: " + tavrin::physical_time_text(r.current_time) +
           ", selected_signals: " + debug(r.selected_signals) +
           (r.reverse ? ", reverse: true }" : ", reverse: false }");
}

// Built in steps because the identifier list, appended through append_list, sits between fixed
// texts. The query goes through json::debug_string.
std::string debug(const NextTimestampOffValueRequest& r) {
    std::string out = "NextTimestampOffValueRequest { current_physical_time: " +
                      tavrin::physical_time_text(r.current_physical_time) +
                      ", query: " + json::debug_string(r.query) +
                      (r.reverse ? ", reverse: true" : ", reverse: false") + ", frontend_entry_identifiers: ";
    // Identifiers 7 and 0 print as [7, 0].
    append_list(out, r.frontend_entry_identifiers, [](std::uint32_t n) { return std::to_string(n); });
    out += ", signal_subscription_requests: " + debug(r.signal_subscription_requests) + " }";
    return out;
}

// A set range prints as Some(ValueRange { … }), and a dropped one as None.
std::string debug(const SetSignalYRangeRequest& r) {
    return "SetSignalYRangeRequest { element: " + debug(r.element) +
           ", range: " + (r.range ? "Some(" + debug(*r.range) + ")" : std::string("None")) + " }";
}

// The id goes through signal_instance_id_debug, and representation prints as the raw number
// received.
std::string debug(const ChangeArrayRepresentationRequest& r) {
    return fmt::format("ChangeArrayRepresentationRequest {{ id: {}, representation: {} }}",
                       tavrin::signal_instance_id_debug(r.id), r.representation);
}

}  // namespace quarrow::waveform::protocol
