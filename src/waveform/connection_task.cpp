// The task of one accepted waveform connection, from the handshake to the
// end of the client's loop.
#include <optional>
#include <utility>

#include "waveform/connection.hpp"

namespace quarrow::waveform {

runtime::Task<Result<void>> accept_connection(websocket::IncomingHandshake handshake,
                                              shared::Context shared) {
    using namespace connection;
    auto accepting = websocket::WebSocket::accept(std::move(handshake));
    auto ws = co_await std::move(accepting);
    if (!ws.ok()) co_return std::move(ws).error().context("error accepting waveform connection");

    auto peer = ws->remote_endpoint();
    if (!peer) co_return fail("Failed to get peer address");
    const std::uint16_t connection_id = peer->port();

    auto io = start_waveform_socket_tasks(std::move(ws).value(), connection_id);

    auto first_wait = io.incoming.receive();
    auto first = co_await std::move(first_wait);
    auto connection = attach(std::move(first), connection_id, shared, io);
    if (!connection.ok()) {
        // The loops end by themselves: the writer once its queue is drained and
        // has no sender, the reader at the client's next action.
        io.detach();
        co_return std::move(connection).error().context("error accepting waveform connection");
    }
    io.outgoing.reset();  // the connection holds its own sender

    auto running = WaveformConnection::run(std::move(connection).value());
    co_await std::move(running);
    // Whatever is still queued for the client is not delivered.
    io.stop();
    co_return Result<void>{};
}

}  // namespace quarrow::waveform
