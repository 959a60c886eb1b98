// Reading the requests of waveform clients, and their diagnostic texts.
#include "waveform/protocol/to_quarrow.hpp"

#include <fmt/format.h>

#include "json/json.hpp"
#include "json/tagged.hpp"
#include "waveform/protocol/numeric.hpp"

namespace quarrow::waveform::protocol {

namespace {

using json::Field;
using json::Presence;
using Msg = WaveformMessageToQuarrow;

// Text after the request is looked for once the kind's fields are read.
constexpr json::TaggedEnum kShape{"WaveformMessageToQuarrow", Msg::kTags, Msg::kVariantNames,
                                  json::TrailingCheck::AfterFields};

// Any u64 is accepted, including 0; "u64" is the name of the expected type used when reading
// fails.
Result<std::uint64_t> read_simulation_id(const json::RawValue& v) { return json::read_u64(v, "u64"); }
Result<std::optional<std::string>> read_name(const json::RawValue& v) {
    return json::read_optional<std::string>(v, [](const json::RawValue& x) { return json::read_string(x); });
}

// A helper for the key that several kinds share: a required list of FrontendSignalIds under the
// given key.
Field signals_field(std::string_view key, std::vector<FrontendSignalId>& into) {
    return json::field(key, Presence::Required, into, read_frontend_signal_ids);
}
// In these kinds "time" is a bare physical time, read as a string-encoded u64, while
// logical_time_field reads the same key as a LogicalTime object.
Field physical_time_field(tavrin::PhysicalTime& into) {
    return json::field("time", Presence::Required, into, deserialize_u64_from_javascript);
}
Field logical_time_field(tavrin::LogicalTime& into) {
    return json::field("time", Presence::Required, into, read_logical_time);
}

// The Field readers of each kind, in declaration order.
auto fields_of(Msg::Init& k) {
    // deserialize calls fields_of on whichever alternative the tag selects, so every kind in the
    // Variant needs an overload of its own.
    return std::array{json::field("simulationId", Presence::Required, k.simulation_id, read_simulation_id)};
}
auto fields_of(Msg::VisibleWaveformSection& k) {
    return std::array{json::field("section", Presence::Required, k.section, read_visible_waveform_section)};
}
auto fields_of(Msg::VisibleSignals& k) {
    return std::array{signals_field("visibleSignals", k.visible_signals)};
}
auto fields_of(Msg::SubscribeToSignals& k) { return std::array{signals_field("signals", k.signals)}; }
auto fields_of(Msg::UnsubscribeFromSignals& k) { return std::array{signals_field("signals", k.signals)}; }
auto fields_of(Msg::SetMarkerTime& k) {
    // A missing name gives none in both forms.
    return std::array{logical_time_field(k.time), json::field("name", Presence::Optional, k.name, read_name)};
}
// SetWaveformClientFocused carries no fields, so it is read from the tag alone.
std::array<Field, 0> fields_of(Msg::SetWaveformClientFocused&) { return {}; }
auto fields_of(Msg::ChangeArrayRepresentation& k) {
    return std::array{
        json::field("data", Presence::Required, k.data, read_change_array_representation_request)};
}
auto fields_of(Msg::GetStatusBarValue& k) {
    return std::array{json::field("request", Presence::Required, k.request, read_value_at_request)};
}
auto fields_of(Msg::GetNextTimestampOfValue& k) {
    return std::array{
        json::field("value", Presence::Required, k.value, read_next_timestamp_off_value_request)};
}
auto fields_of(Msg::ExpandedPhysicalTime& k) { return std::array{physical_time_field(k.time)}; }
auto fields_of(Msg::CollapsedPhysicalTime& k) { return std::array{physical_time_field(k.time)}; }
// Read as a string-encoded u64 that must not be 0, which keeps the GlitchBinningFactor rule.
auto fields_of(Msg::GlitchBinningFactor& k) {
    return std::array{json::field("glitchBinningFactor", Presence::Required, k.glitch_binning_factor,
                                  deserialize_non_zero_u64_from_javascript)};
}
auto fields_of(Msg::GetGreatestDeltaAtPhysicalTime& k) { return std::array{physical_time_field(k.time)}; }
auto fields_of(Msg::FindTransition& k) {
    return std::array{json::field("data", Presence::Required, k.data, read_find_next_transition_request)};
}
// Takes a full logical time, unlike the physical-time kinds above.
auto fields_of(Msg::GetSubscribedSignalValues& k) { return std::array{logical_time_field(k.time)}; }
auto fields_of(Msg::SetSignalYRange& k) {
    return std::array{json::field("yRange", Presence::Required, k.y_range, read_set_signal_y_range_request)};
}

}  // namespace

// read_tagged_text parses the envelope with kShape and matches the tag against kTags. read_variant
// then builds the chosen alternative and reads its fields with the matching fields_of, and any
// trailing text is checked only after that.
Result<WaveformMessageToQuarrow> WaveformMessageToQuarrow::deserialize(std::string_view text) {
    return json::read_tagged_text<Msg>(text, kShape, [](const json::TaggedBody& body) {
        return body.read_variant<Msg, Variant>([](auto& kind) { return fields_of(kind); });
    });
}

// Reads only the envelope and returns the kind's variant index without reading its fields, so a
// request whose fields are malformed still yields its kind.
Result<std::size_t> WaveformMessageToQuarrow::read_kind(std::string_view text) {
    json::Reader reader(text);
    auto envelope = json::read_envelope(reader, kShape);
    // The envelope's error is moved out and returned as this result's error.
    if (!envelope.ok()) return fail(std::move(envelope).error());
    return envelope->variant;
}

namespace {

// Each debug_fields gives the text inside the braces of debug(); the simulation id is formatted by
// simulation_id_debug.
std::string debug_fields(const Msg::Init& k) {
    return "simulation_id: " + tavrin::simulation_id_debug(k.simulation_id);
}
std::string debug_fields(const Msg::VisibleWaveformSection& k) { return "section: " + debug(k.section); }
std::string debug_fields(const Msg::VisibleSignals& k) {
    return "visible_signals: " + debug(k.visible_signals);
}
std::string debug_fields(const Msg::SubscribeToSignals& k) { return "signals: " + debug(k.signals); }
std::string debug_fields(const Msg::UnsubscribeFromSignals& k) { return "signals: " + debug(k.signals); }
// A present name goes through json::debug_string inside Some(...), and an absent one prints as
// None.
std::string debug_fields(const Msg::SetMarkerTime& k) {
    return "time: " + tavrin::logical_time_text(k.time) +
           ", name: " + (k.name ? "Some(" + json::debug_string(*k.name) + ")" : std::string("None"));
}
std::string debug_fields(const Msg::ChangeArrayRepresentation& k) { return "data: " + debug(k.data); }
std::string debug_fields(const Msg::GetStatusBarValue& k) { return "request: " + debug(k.request); }
std::string debug_fields(const Msg::GetNextTimestampOfValue& k) { return "value: " + debug(k.value); }
std::string debug_fields(const Msg::ExpandedPhysicalTime& k) {
    return "time: " + tavrin::physical_time_text(k.time);
}
std::string debug_fields(const Msg::CollapsedPhysicalTime& k) {
    return "time: " + tavrin::physical_time_text(k.time);
}
// A factor of 8 prints as glitch_binning_factor: GlitchBinningFactor(8).
std::string debug_fields(const Msg::GlitchBinningFactor& k) {
    return fmt::format("glitch_binning_factor: GlitchBinningFactor({})", k.glitch_binning_factor);
}
std::string debug_fields(const Msg::GetGreatestDeltaAtPhysicalTime& k) {
    return "time: " + tavrin::physical_time_text(k.time);
}
std::string debug_fields(const Msg::FindTransition& k) { return "data: " + debug(k.data); }
std::string debug_fields(const Msg::GetSubscribedSignalValues& k) {
    return "time: " + tavrin::logical_time_text(k.time);
}
std::string debug_fields(const Msg::SetSignalYRange& k) { return "y_range: " + debug(k.y_range); }

}  // namespace

// Starts with the variant name and adds the field text in braces, as in CollapsedPhysicalTime {
// time: … }.
std::string WaveformMessageToQuarrow::debug() const {
    std::string out(variant_name());
    std::visit(
        [&](const auto& k) {
            // SetWaveformClientFocused has no debug_fields overload, so it prints as its bare name
            // with no empty braces.
            if constexpr (!std::is_same_v<std::decay_t<decltype(k)>, SetWaveformClientFocused>) {
                out += " { " + debug_fields(k) + " }";
            }
        },
        v);
    return out;
}

}  // namespace quarrow::waveform::protocol
