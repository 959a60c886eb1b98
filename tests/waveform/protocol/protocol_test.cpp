// Messages to waveform clients: the exact bytes of every kind, the
// null-against-omission rules, escaping, and the binary tile message.
#include "waveform/protocol/protocol.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/json.hpp"
#include "websocket/websocket.hpp"

namespace quarrow::waveform::protocol {
namespace {

using Msg = WaveformMessageFromQuarrow;

// One case: the test name, the message, and the exact JSON it must produce.
struct Written {
    std::string name;
    Msg message;
    std::string json;
};

class MessageBytes : public ::testing::TestWithParam<Written> {};

TEST_P(MessageBytes, AreExact) {
    const Written& c = GetParam();
    EXPECT_EQ(c.message.to_json(), c.json);
    // What goes on the wire is the same text, as a text message.
    Msg copy = c.message;
    const websocket::Message wire = std::move(copy).into_websocket_message();
    EXPECT_FALSE(wire.binary);
    EXPECT_EQ(wire.data, c.json);
    // Every message is one well-formed JSON object.
    EXPECT_TRUE(json::parse(c.json).ok()) << c.json;
}

// A whole-signal id writes only signalId; an element id also writes elementIndex.
const FrontendSignalId kWhole{5, std::nullopt};
const FrontendSignalId kElement{5, 3};

// Sets the first timestamp to 0 and the latest timestamp and the tracked count to the u64 maximum.
// The expected text then shows that the timestamps are quoted strings while the count is a plain
// number.
SignalInformation information(FrontendSignalId element, std::optional<MinMax> limits) {
    SignalInformation s;
    s.element = element;
    s.value_limits = std::move(limits);
    s.first_timestamp = 0;
    s.latest_timestamp = 18446744073709551615u;
    s.number_tracked_values = 18446744073709551615u;
    return s;
}

// A tile update with one removed element and one recreated signal holding one tile. The seven
// TileMetadata values map in order to startIndex through isExpanded in the expected JSON. Fields
// left at their defaults are still written: zero counts, false, and an empty tiles list.
TileUpdate one_tile_update() {
    TileUpdate u;
    u.binning_factor = 1000;
    u.start_time = 255000;
    u.removed_elements = {kElement};
    u.recreated_signals = {SignalTiles{
        kWhole, {tile::TileMetadata{0, 28, 1, 16, 255, tile::DrawValueEncoding::NormalizedF32, false}}}};
    return u;
}

const Written kMessages[] = {
    {"SimulationStatus", Msg{Msg::SimulationStatus{1, 0}},
     R"({"kind":"simulationStatus","simulationStatus":1,"simulationTime":"0"})"},
    {"SimulationStatusStoppedAtMaxTime", Msg{Msg::SimulationStatus{2, 18446744073709551615u}},
     R"({"kind":"simulationStatus","simulationStatus":2,"simulationTime":"18446744073709551615"})"},
    {"NewTilesMetaData", Msg{Msg::NewTilesMetaData{one_tile_update()}},
     R"({"kind":"newTilesMetaData","data":{"binningFactor":"1000","startTime":"255000","recreatedSignals":[)"
     R"({"element":{"signalId":5},"tiles":[{"startIndex":0,"drawElementsLength":28,"drawElementCount":1,)"
     R"("labelsLength":16,"width":255,"drawValueEncoding":"normalizedF32","isExpanded":false}]}],)"
     R"("removedElements":[{"signalId":5,"elementIndex":3}],"removeFrontCount":0,"removeEndCount":0,)"
     R"("prepend":false,"tiles":[]}})"},
    {"GreatestDelta", Msg{Msg::GetGreatestDeltaAtPhysicalTime{tavrin::LogicalTime{1000000, 2}}},
     R"({"kind":"getGreatestDeltaAtPhysicalTime","time":{"physical":"1000000","delta":"2"}})"},
    {"NextTransition", Msg{Msg::NextTransition{tavrin::LogicalTime{7, 0}}},
     R"({"kind":"nextTransition","transition":{"physical":"7","delta":"0"}})"},
    {"NoNextTransition", Msg{Msg::NextTransition{std::nullopt}},
     R"({"kind":"nextTransition","transition":null})"},
    {"SelectedValues",
     Msg{Msg::GotSelectedValues{{SelectedValue{kWhole, "1010"}, SelectedValue{kElement, std::nullopt}}}},
     R"({"kind":"gotSelectedValues","values":[{"element":{"signalId":5},"value":"1010"},)"
     R"({"element":{"signalId":5,"elementIndex":3},"value":null}]})"},
    {"NoSelectedValues", Msg{Msg::GotSelectedValues{}}, R"({"kind":"gotSelectedValues","values":[]})"},
    {"SubscribedSignalValuesEscaped",
     Msg{Msg::GotSubscribedSignalValues{{SelectedValue{kWhole, std::string("q\"b\\n\nt\t\x01\x1f"
                                                                           "\xc3\xbc")}}}},
     R"({"kind":"gotSubscribedSignalValues","values":[{"element":{"signalId":5},)"
     R"("value":"q\"b\\n\nt\t\u0001\u001f)"
     "\xc3\xbc"
     R"("}]})"},
    {"ControlCharactersWithShortEscapes", Msg{Msg::GotStatusBarValue{std::string("\b\f\r")}},
     R"({"kind":"gotStatusBarValue","value":"\b\f\r"})"},
    {"StatusBarValue", Msg{Msg::GotStatusBarValue{std::string("-42")}},
     R"({"kind":"gotStatusBarValue","value":"-42"})"},
    {"NoStatusBarValue", Msg{Msg::GotStatusBarValue{std::nullopt}},
     R"({"kind":"gotStatusBarValue","value":null})"},
    {"NextTimestampOfValue", Msg{Msg::GotNextTimestampOfValue{NextTimestampOfValueResult{4294967295u, 12}}},
     R"({"kind":"gotNextTimestampOfValue","result":{"frontendIdentifier":4294967295,"timestamp":"12"}})"},
    {"NoNextTimestampOfValue", Msg{Msg::GotNextTimestampOfValue{std::nullopt}},
     R"({"kind":"gotNextTimestampOfValue","result":null})"},
    {"NewSimulationTime", Msg{Msg::NewSimulationTime{1500}},
     R"({"kind":"newSimulationTime","physicalTime":"1500"})"},
    {"SimulationInformationUpdate",
     Msg{Msg::SimulationInformationUpdate{
         {information(kElement, std::nullopt),
          information(kWhole, MinMax{NumericValueJavascript::number(0.5),
                                     NumericValueJavascript::number(std::nan(""))}),
          information(kWhole, MinMax{NumericValueJavascript::integer(-3),
                                     NumericValueJavascript::unsigned_integer(9223372036854775808u)})}}},
     R"({"kind":"simulationInformationUpdate","signals":[)"
     R"({"element":{"signalId":5,"elementIndex":3},"valueLimits":null,"firstTimestamp":"0",)"
     R"("latestTimestamp":"18446744073709551615","numberTrackedValues":18446744073709551615},)"
     R"({"element":{"signalId":5},"valueLimits":{"min":0.5,"max":null},"firstTimestamp":"0",)"
     R"("latestTimestamp":"18446744073709551615","numberTrackedValues":18446744073709551615},)"
     R"({"element":{"signalId":5},"valueLimits":{"min":"-3","max":"9223372036854775808"},"firstTimestamp":"0",)"
     R"("latestTimestamp":"18446744073709551615","numberTrackedValues":18446744073709551615}]})"},
    {"NoSignals", Msg{Msg::SimulationInformationUpdate{}},
     R"({"kind":"simulationInformationUpdate","signals":[]})"},
};
// Names each case by its name field, so names must be unique and made only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(EveryKind, MessageBytes, ::testing::ValuesIn(kMessages),
                         [](const auto& info) { return info.param.name; });

// The marked first and last bytes check that the payload arrives whole and in order.
TEST(TileDataMessage, BytesAreMovedIntoOneBinaryMessage) {
    std::string bytes(4096, '\0');
    bytes[0] = '\x7f';
    bytes[4095] = '\x01';
    const char* const storage = bytes.data();
    Msg message{Msg::TileData{std::move(bytes)}};
    // A tile message is binary and has a tag but no JSON form, so to_json returns an empty string.
    EXPECT_TRUE(message.is_binary());
    EXPECT_EQ(message.tag(), "tileData");
    EXPECT_EQ(message.to_json(), "");  // no JSON form

    const websocket::Message wire = std::move(message).into_websocket_message();
    EXPECT_TRUE(wire.binary);
    ASSERT_EQ(wire.data.size(), 4096u);
    EXPECT_EQ(wire.data.front(), '\x7f');
    EXPECT_EQ(wire.data.back(), '\x01');
    // The payload is the very buffer the tile manager filled: moved, not copied.
    EXPECT_EQ(wire.data.data(), storage);
}

TEST(TileDataMessage, EmptyPayloadIsStillOneBinaryMessage) {
    // Even with no bytes, the message goes out as binary, not as empty text.
    const websocket::Message wire = Msg{Msg::TileData{}}.into_websocket_message();
    EXPECT_TRUE(wire.binary);
    EXPECT_TRUE(wire.data.empty());
}

// Tags are looked up by variant position in kTags. The first and last kinds, together with the
// size check, show that the table lines up with the variant.
TEST(MessageTags, FollowDeclarationOrder) {
    EXPECT_EQ(Msg{Msg::SimulationStatus{}}.tag(), "simulationStatus");
    EXPECT_EQ(Msg{Msg::SimulationInformationUpdate{}}.tag(), "simulationInformationUpdate");
    EXPECT_EQ(std::variant_size_v<Msg::Variant>, Msg::kTags.size());
}

}  // namespace
}  // namespace quarrow::waveform::protocol
