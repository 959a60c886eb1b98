#include "waveform/protocol/records.hpp"

#include <array>
#include <span>
#include <utility>

namespace quarrow::waveform::protocol {

namespace {

using json::Field;
using json::Presence;

template <typename T>
Result<void> store(Result<T> r, T& into) {
    if (!r.ok()) return fail(std::move(r).error());
    into = std::move(r).value();
    return {};
}

std::string physical_time_debug(tavrin::PhysicalTime t) { return tavrin::physical_time_text(t); }

template <typename T, typename F>
void append_list(std::string& out, const std::vector<T>& items, F&& item) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += item(items[i]);
    }
    out += ']';
}

}  // namespace

std::string to_string(const FrontendSignalId& id) { return fmt::format("{}", id); }

Result<FrontendSignalId> read_frontend_signal_id(const json::Value& v) {
    FrontendSignalId id;
    std::array<Field, 2> fields{{
        {"signalId", Presence::Required,
         [&](const json::Value& x) { return store(json::read_nonzero_u32(x), id.signal_id); }},
        {"elementIndex", Presence::OptionalInObject,
         [&](const json::Value& x) {
             return store(json::read_optional<std::uint32_t>(x, [](const json::Value& e) { return json::read_u32(e); }),
                          id.element_index);
         }},
    }};
    QUARROW_TRY(json::read_record(v, "struct FrontendSignalId", fields));
    return id;
}

Result<tavrin::LogicalTime> read_logical_time(const json::Value& v) {
    tavrin::LogicalTime t;
    std::array<Field, 2> fields{{
        {"physical", Presence::Required, [&](const json::Value& x) { return store(deserialize_u64_from_javascript(x), t.physical); }},
        {"delta", Presence::Required, [&](const json::Value& x) { return store(deserialize_u64_from_javascript(x), t.delta); }},
    }};
    QUARROW_TRY(json::read_record(v, "struct LogicalTime", fields));
    return t;
}

Result<MinMax> read_min_max(const json::Value& v) {
    MinMax m;
    std::array<Field, 2> fields{{
        {"min", Presence::Required, [&](const json::Value& x) { return store(read_numeric_value_javascript(x), m.min); }},
        {"max", Presence::Required, [&](const json::Value& x) { return store(read_numeric_value_javascript(x), m.max); }},
    }};
    QUARROW_TRY(json::read_record(v, "struct MinMax", fields));
    return m;
}

namespace {
Result<std::vector<FrontendSignalId>> read_frontend_signal_ids(const json::Value& v) {
    return json::read_vec<FrontendSignalId>(v, [](const json::Value& e) { return read_frontend_signal_id(e); });
}
}  // namespace

Result<ValueAtRequest> read_value_at_request(const json::Value& v) {
    ValueAtRequest r;
    std::array<Field, 3> fields{{
        {"element", Presence::Required, [&](const json::Value& x) { return store(read_frontend_signal_id(x), r.element); }},
        {"time", Presence::Required, [&](const json::Value& x) { return store(read_logical_time(x), r.time); }},
        {"binningFactor", Presence::OptionalInObject,
         [&](const json::Value& x) {
             return store(json::read_optional<std::uint64_t>(
                              x, [](const json::Value& e) { return deserialize_non_zero_u64_from_javascript(e); }),
                          r.binning_factor);
         }},
    }};
    QUARROW_TRY(json::read_record(v, "struct ValueAtRequest", fields));
    return r;
}

Result<FindNextTransitionRequest> read_find_next_transition_request(const json::Value& v) {
    FindNextTransitionRequest r;
    std::array<Field, 3> fields{{
        {"currentTime", Presence::Required,
         [&](const json::Value& x) { return store(deserialize_u64_from_javascript(x), r.current_time); }},
        {"selectedSignals", Presence::Required,
         [&](const json::Value& x) { return store(read_frontend_signal_ids(x), r.selected_signals); }},
        {"reverse", Presence::Required, [&](const json::Value& x) { return store(json::read_bool(x), r.reverse); }},
    }};
    QUARROW_TRY(json::read_record(v, "struct FindNextTransitionRequest", fields));
    return r;
}

Result<NextTimestampOffValueRequest> read_next_timestamp_off_value_request(const json::Value& v) {
    NextTimestampOffValueRequest r;
    std::array<Field, 5> fields{{
        {"currentPhysicalTime", Presence::Required,
         [&](const json::Value& x) { return store(deserialize_u64_from_javascript(x), r.current_physical_time); }},
        {"query", Presence::Required, [&](const json::Value& x) { return store(json::read_string(x), r.query); }},
        {"reverse", Presence::Required, [&](const json::Value& x) { return store(json::read_bool(x), r.reverse); }},
        {"frontendEntryIdentifiers", Presence::Required,
         [&](const json::Value& x) {
             return store(json::read_vec<std::uint32_t>(x, [](const json::Value& e) { return json::read_u32(e); }),
                          r.frontend_entry_identifiers);
         }},
        {"signalSubscriptionRequests", Presence::Required,
         [&](const json::Value& x) { return store(read_frontend_signal_ids(x), r.signal_subscription_requests); }},
    }};
    QUARROW_TRY(json::read_record(v, "struct NextTimestampOffValueRequest", fields));
    return r;
}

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
    if (s.value) {
        w.string(*s.value);
    } else {
        w.null();
    }
    w.end_object();
}

std::string debug(const FrontendSignalId& id) { return to_string(id); }

std::string debug(const MinMax& m) {
    return "MinMax { min: " + m.min.debug() + ", max: " + m.max.debug() + " }";
}

std::string debug(const ValueAtRequest& r) {
    std::string out = "ValueAtRequest { element: " + debug(r.element) +
                      ", time: " + tavrin::logical_time_text(r.time) + ", binning_factor: ";
    if (r.binning_factor) {
        out += fmt::format("Some(BinningFactor({}))", *r.binning_factor);
    } else {
        out += "None";
    }
    out += " }";
    return out;
}

std::string debug(const FindNextTransitionRequest& r) {
    std::string out = "FindNextTransitionRequest { current_time: " + physical_time_debug(r.current_time) +
                      ", selected_signals: ";
    append_list(out, r.selected_signals, [](const FrontendSignalId& id) { return debug(id); });
    out += r.reverse ? ", reverse: true }" : ", reverse: false }";
    return out;
}

std::string debug(const NextTimestampOffValueRequest& r) {
    std::string out = "NextTimestampOffValueRequest { current_physical_time: " +
                      physical_time_debug(r.current_physical_time) + ", query: " + json::debug_string(r.query) +
                      (r.reverse ? ", reverse: true" : ", reverse: false") + ", frontend_entry_identifiers: ";
    append_list(out, r.frontend_entry_identifiers, [](std::uint32_t n) { return std::to_string(n); });
    out += ", signal_subscription_requests: ";
    append_list(out, r.signal_subscription_requests, [](const FrontendSignalId& id) { return debug(id); });
    out += " }";
    return out;
}

}  // namespace quarrow::waveform::protocol
