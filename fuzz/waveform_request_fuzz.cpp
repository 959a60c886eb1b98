// Feeds arbitrary message texts to the waveform request reader: a request or
// one line of error text, never a crash or a hang; the envelope step agrees
// with the whole reading; and the records the server also writes read back
// from what it writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "waveform/protocol/records.hpp"
#include "waveform/protocol/to_quarrow.hpp"

namespace {

using quarrow::waveform::protocol::WaveformMessageToQuarrow;
namespace wp = quarrow::waveform::protocol;

void check(bool ok) {
    if (!ok) std::abort();
}

// Written, then read again, a record comes back unchanged.
template <typename T, typename Read>
void check_round_trip(const T& record, Read read) {
    // The reader views the text: keep it for as long as the view is read.
    const std::string written = wp::to_json(record);
    auto again = quarrow::json::RawValue::parse(written);
    check(again.ok());
    auto back = read(*again);
    check(back.ok() && *back == record);
}

void check_written_forms(const WaveformMessageToQuarrow& request) {
    using Msg = WaveformMessageToQuarrow;
    if (const auto* y = std::get_if<Msg::SetSignalYRange>(&request.v)) {
        check_round_trip(y->y_range.element, wp::read_frontend_signal_id);
        if (y->y_range.range) check_round_trip(y->y_range.range->min_max, wp::read_min_max);
    } else if (const auto* m = std::get_if<Msg::SetMarkerTime>(&request.v)) {
        check_round_trip(m->time, wp::read_logical_time);
    } else if (const auto* s = std::get_if<Msg::SubscribeToSignals>(&request.v)) {
        for (const auto& id : s->signals) check_round_trip(id, wp::read_frontend_signal_id);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto request = WaveformMessageToQuarrow::deserialize(text);
    auto kind = WaveformMessageToQuarrow::read_kind(text);
    if (request.ok()) {
        (void)request->debug();
        // An accepted request is one well-formed JSON value, and its kind is
        // the one the envelope step finds.
        check(quarrow::json::parse(text).ok());
        check(kind.ok() && *kind == request->v.index());
        check_written_forms(*request);
        // Anything but whitespace after it is refused.
        auto trailing = WaveformMessageToQuarrow::deserialize(std::string(text) + "}");
        check(!trailing.ok() && trailing.error().message().starts_with("trailing characters at line "));
    } else {
        // One line of error text; an envelope error is the request's error.
        check(request.error().message().find('\n') == std::string::npos);
        if (!kind.ok()) check(kind.error().message() == request.error().message());
    }
    return 0;
}
