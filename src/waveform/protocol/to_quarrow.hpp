// Requests a waveform client sends on the waveform endpoint, one JSON text per
// message, tagged by "kind".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "tavrin/src/time.hpp"
#include "waveform/protocol/records.hpp"

namespace quarrow::waveform::protocol {

struct WaveformMessageToQuarrow {
    struct Init {
        tavrin::SimulationId simulation_id = 0;  // looked up by the connection, not checked here
    };
    struct VisibleWaveformSection {
        protocol::VisibleWaveformSection section;
    };
    struct VisibleSignals {
        std::vector<FrontendSignalId> visible_signals;
    };
    struct SubscribeToSignals {
        std::vector<FrontendSignalId> signals;
    };
    struct UnsubscribeFromSignals {
        std::vector<FrontendSignalId> signals;
    };
    struct SetMarkerTime {
        tavrin::LogicalTime time;
        std::optional<std::string> name;
    };
    struct SetWaveformClientFocused {};
    struct ChangeArrayRepresentation {
        ChangeArrayRepresentationRequest data;
    };
    struct GetStatusBarValue {
        ValueAtRequest request;
    };
    struct GetNextTimestampOfValue {
        NextTimestampOffValueRequest value;
    };
    struct ExpandedPhysicalTime {
        tavrin::PhysicalTime time = 0;
    };
    struct CollapsedPhysicalTime {
        tavrin::PhysicalTime time = 0;
    };
    struct GlitchBinningFactor {
        protocol::GlitchBinningFactor glitch_binning_factor = 1;
    };
    struct GetGreatestDeltaAtPhysicalTime {
        tavrin::PhysicalTime time = 0;
    };
    struct FindTransition {
        FindNextTransitionRequest data;
    };
    struct GetSubscribedSignalValues {
        tavrin::LogicalTime time;
    };
    struct SetSignalYRange {
        SetSignalYRangeRequest y_range;
    };

    // Alternative index = declaration order of the kinds (0..16).
    using Variant =
        std::variant<Init, VisibleWaveformSection, VisibleSignals, SubscribeToSignals, UnsubscribeFromSignals,
                     SetMarkerTime, SetWaveformClientFocused, ChangeArrayRepresentation, GetStatusBarValue,
                     GetNextTimestampOfValue, ExpandedPhysicalTime, CollapsedPhysicalTime,
                     GlitchBinningFactor, GetGreatestDeltaAtPhysicalTime, FindTransition,
                     GetSubscribedSignalValues, SetSignalYRange>;
    Variant v;

    // The "kind" tags, in declaration order.
    static constexpr std::array<std::string_view, 17> kTags = {
        "init",
        "visibleWaveformSection",
        "visibleSignals",
        "subscribeToSignals",
        "unsubscribeFromSignals",
        "setMarkerTime",
        "setWaveformClientFocused",
        "changeArrayRepresentation",
        "getStatusBarValue",
        "getNextTimestampOfValue",
        "expandedPhysicalTime",
        "collapsedPhysicalTime",
        "glitchBinningFactor",
        "getGreatestDeltaAtPhysicalTime",
        "findTransition",
        "getSubscribedSignalValues",
        "setSignalYRange",
    };
    // Variant names, as error texts and debug forms show them.
    static constexpr std::array<std::string_view, 17> kVariantNames = {
        "Init",
        "VisibleWaveformSection",
        "VisibleSignals",
        "SubscribeToSignals",
        "UnsubscribeFromSignals",
        "SetMarkerTime",
        "SetWaveformClientFocused",
        "ChangeArrayRepresentation",
        "GetStatusBarValue",
        "GetNextTimestampOfValue",
        "ExpandedPhysicalTime",
        "CollapsedPhysicalTime",
        "GlitchBinningFactor",
        "GetGreatestDeltaAtPhysicalTime",
        "FindTransition",
        "GetSubscribedSignalValues",
        "SetSignalYRange",
    };

    // Reads the text of one message. The error is one line of text: JSON
    // syntax and envelope errors, and text after the request, end with
    // " at line L column C"; errors in the kind's fields carry no position and
    // win over trailing characters, which are looked for last.
    static Result<WaveformMessageToQuarrow> deserialize(std::string_view text);
    // The envelope step alone: the variant number 0..16 of the text's "kind"
    // (or of the array form's first element), with the errors of deserialize.
    static Result<std::size_t> read_kind(std::string_view text);

    std::string_view tag() const noexcept { return kTags[v.index()]; }
    std::string_view variant_name() const noexcept { return kVariantNames[v.index()]; }
    // Diagnostic text for logs, e.g. Init { simulation_id: SimulationId(42) }
    // or ExpandedPhysicalTime { time: PhysicalTime(1000 fs) }.
    std::string debug() const;
};

}  // namespace quarrow::waveform::protocol
