#include <fmt/format.h>

#include "json/json.hpp"
#include "websocket/websocket.hpp"
#include "websocket_server.hpp"

namespace quarrow::websocket_server {

runtime::Task<Result<void>> accept_waveform_connection(websocket::IncomingHandshake handshake,
                                                       tb_manager::TbManager tb_manager) {
    auto accepting = websocket::WebSocket::accept(std::move(handshake));
    auto ws = co_await std::move(accepting);
    if (!ws.ok()) co_return std::move(ws).error().context("error accepting waveform connection");

    auto first = co_await ws->read();
    if (!first.ok() || !first->message || first->message->binary) {
        co_return fail("Client disconnected before sending init message");
    }
    const std::string& text = first->message->data;
    auto parsed = json::parse(text);
    std::optional<std::uint64_t> simulation_id;
    if (parsed.ok() && parsed->is_object()) {
        bool is_init = false;
        for (const auto& m : parsed->as_object()) {
            if (m.key == "kind" && m.value.is_string() && m.value.as_string() == "init") is_init = true;
            if (m.key == "simulationId" && m.value.is_unsigned()) simulation_id = m.value.as_unsigned();
        }
        if (!is_init) simulation_id.reset();
    }
    if (!simulation_id) co_return fail("Expected 'init' as first message, but got: " + text);
    {
        auto simulations = tb_manager.simulations->lock("WaveformConnection::new");
        if (!simulations->contains(*simulation_id)) {
            co_return failf("Simulation {:014x} not found", *simulation_id);
        }
    }
    while (true) {
        auto r = co_await ws->read();
        if (!r.ok() || !r->message) break;
    }
    co_return Result<void>{};
}

}  // namespace quarrow::websocket_server
