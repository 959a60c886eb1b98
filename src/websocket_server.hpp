// The front-end server: single-instance probe, the two loopback listeners, the
// address line and the accept loop with its idle shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"
#include "runtime/runtime.hpp"
#include "shared/context.hpp"
#include "websocket/websocket.hpp"

namespace quarrow::websocket_server {

inline constexpr std::string_view kControlAddress = "127.0.0.1:15108";
inline constexpr std::string_view kWaveformAddress = "127.0.0.1:15109";
inline constexpr std::uint16_t kControlPort = 15108;
inline constexpr std::uint16_t kWaveformPort = 15109;
inline constexpr std::uint64_t kDefaultIdleSeconds = 60;

// The one line on standard output that tells the front end where to connect.
std::string address_line();

// NUBRA_QUARROW_IDLE_TIME: an optional "+" and decimal digits up to u64 max; anything
// else (or unset) gives the default of 60 seconds.
std::uint64_t parse_idle_time(const std::optional<std::string>& value);

// Runs until another instance is found (success), the idle time passes with no
// client (success), a termination signal arrives (SIGINT, SIGTERM or SIGHUP:
// success with that signal, which the process raises again once it has shut
// down), or a listener cannot be bound (error).
runtime::Task<Result<std::optional<int>>> run(shared::Context shared);

// Whether a handshake must be refused: its request carries an Origin of a web
// site other than this machine. Pages served from elsewhere must not reach the
// server through the user's browser; local clients send no Origin, "null", a
// non-web scheme or a loopback origin. Returns the offending Origin value.
std::optional<std::string> foreign_origin(const websocket::IncomingHandshake& handshake);

}  // namespace quarrow::websocket_server
