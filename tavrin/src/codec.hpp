// Encoding and decoding of the simulator protocol's messages, in both
// directions, and the diagnostic text form of a decoded message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tavrin/src/from_simulator.hpp"
#include "tavrin/src/to_simulator.hpp"
#include "tavrin/src/wire.hpp"

namespace tavrin {

using wire::DecodeError;
using wire::DecodeErrorKind;

// Decoding. Bytes after the end of a complete message are ignored.
// `decode_into` reuses the storage of `out` (its vectors keep their capacity
// when the message kind repeats) and returns the error, or nothing on success;
// on failure `out` holds an unspecified but valid value.
std::optional<DecodeError> decode_into(std::span<const std::uint8_t> bytes, MessageFromSimulator& out);
std::optional<DecodeError> decode_into(std::span<const std::uint8_t> bytes, MessageToSimulator& out);

// The same, with the error as a quarrow::Error whose message is DecodeError::message().
quarrow::Result<MessageFromSimulator> decode_message_from_simulator(std::span<const std::uint8_t> bytes);

// Encoding never fails: every in-memory message has a wire form.
void encode_append(const MessageToSimulator& message, std::vector<std::uint8_t>& out);
void encode_append(const MessageFromSimulator& message, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> encode(const MessageToSimulator& message);
std::vector<std::uint8_t> encode(const MessageFromSimulator& message);

// Diagnostic text, e.g. "SimulationStarted" or
// "Events(EventsUpdate { time_range: (0 fs, 0 δ)..(10 fs, 0 δ), signals: [...], reports: [] })".
std::string debug_text(const MessageFromSimulator& message);
std::string debug_text(const MessageToSimulator& message);
std::string debug_text(const from_simulator::Report& report);
std::string debug_text(const DesignHierarchy& hierarchy);

// The name of a message's variant ("SimulationPaused", "Events", "TrackSignals" ...).
std::string_view variant_name(const MessageFromSimulator& message) noexcept;
std::string_view variant_name(const MessageToSimulator& message) noexcept;

// "Note", "Warning", "Error" or "Failure".
std::string_view severity_name(from_simulator::Severity severity) noexcept;

// Lowercase hexadecimal bytes separated by blanks ("00 02 ac 02"), for logs and test output.
std::string hex_bytes(std::span<const std::uint8_t> bytes);
// Reads hexadecimal bytes; blanks, commas, colons and an optional "0x" per byte are skipped.
std::optional<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view text);

}  // namespace tavrin
