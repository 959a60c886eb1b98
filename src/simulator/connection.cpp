#include "simulator/connection.hpp"

#include "json/json.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "simulation/controller.hpp"
#include "tavrin/src/codec.hpp"
#include "telemetry/log.hpp"

namespace quarrow::simulator {

namespace {

constexpr const char* kTarget = kConnectionsTarget;
// The WebSocket layer's text for a stream that ended without a close frame.
// Simulators send large event batches; the library's default limit is too tight.
constexpr std::size_t kReadLimit = std::size_t{256} * 1024 * 1024;

// Simulators write event batches of hundreds of kilobytes, often in small
// fragments: the socket is read in chunks of this size.
constexpr std::size_t kReadChunk = std::size_t{256} * 1024;

// Spare batches kept for the reader, and the most events one may hold.
constexpr std::size_t kSpareBatches = 4;
constexpr std::size_t kSpareBatchEvents = std::size_t{1} << 20;

std::string id_text(tavrin::SimulationId id) { return tavrin::simulation_id_text(id); }

}  // namespace

std::string websocket_message_debug(const websocket::MessageView& message) {
    if (message.binary) return websocket::frame_debug("Binary", message.data);
    std::string out = "Text(";
    json::append_debug_string(out, message.data);
    out += ')';
    return out;
}

std::optional<tavrin::from_simulator::EventsUpdate> SpareBatches::take() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return std::nullopt;
    auto batch = std::move(spare_.back());
    spare_.pop_back();
    return batch;
}

void SpareBatches::give(tavrin::from_simulator::EventsUpdate batch) {
    if (batch.events.capacity() > kSpareBatchEvents) return;
    batch.signals.clear();
    batch.events.clear();
    batch.reports.clear();
    std::lock_guard lock(mutex_);
    if (spare_.size() < kSpareBatches) spare_.push_back(std::move(batch));
}

void ConnectionParts::close() {
    if (link) link->stop();
    outgoing.reset();
    incoming.reset();
}

namespace {

// The writer's policy (see websocket::session_write_loop): commands go out as
// binary frames; the first failed write ends the writer.
struct WritePolicy {
    std::string id;

    Result<websocket::Message> encode(tavrin::MessageToSimulator&& message) {
        std::vector<std::uint8_t> bytes = tavrin::encode(message);
        return websocket::Message{true, std::string(bytes.begin(), bytes.end())};
    }
    void encode_failed(const Error&) {}
    void queue_closed() {
        QLOG_DEBUG(kTarget, "Receiver for outgoing simulation messages has been disconnected",
                   log::f("simulation_id", id));
    }
    websocket::AfterWriteFailure write_failed(const Error&) {
        QLOG_DEBUG(kTarget, "Sender for outgoing simulation messages has been disconnected",
                   log::f("simulation_id", id));
        return websocket::AfterWriteFailure::End;
    }
    // Later commands find the queue closed; what is still queued is dropped.
    void ended(bool) {
        QLOG_INFO(kTarget, "simulator WebSocket write loop ended", log::f("simulation_id", id));
    }
};

}  // namespace

ConnectionParts SimulationConnection::open(websocket::WebSocket socket, tavrin::SimulationId simulation_id) {
    socket.set_read_limit(kReadLimit);
    socket.set_read_chunk(kReadChunk);
    // Pings and pongs are answered by the library; the protocol has no use for them.
    socket.set_control_callback([simulation_id](websocket::ControlFrame frame, std::string_view payload) {
        if (frame == websocket::ControlFrame::Close) return;  // the read reports it
        QLOG_ERROR(kTarget, "Got message from server in wrong format",
                   log::f("simulation_id", id_text(simulation_id)),
                   log::f("message", websocket::frame_debug(
                                         frame == websocket::ControlFrame::Ping ? "Ping" : "Pong", payload)));
    });

    auto [in_tx, in_rx] = runtime::unbounded_queue<tavrin::MessageFromSimulator>();
    auto spares = std::make_shared<SpareBatches>();
    auto [link, out_tx] = websocket::start_session<tavrin::MessageToSimulator>(
        std::move(socket), WritePolicy{id_text(simulation_id)}, "simulator write loop",
        [&, in_tx = std::move(in_tx)](std::shared_ptr<SimulatorLink> session) mutable {
            return read_loop(std::move(session), std::move(in_tx), simulation_id, spares);
        },
        "simulator read loop");
    ConnectionParts parts;
    parts.spares = std::move(spares);
    parts.outgoing = std::move(out_tx);
    parts.incoming = std::move(in_rx);
    parts.link = std::move(link);
    return parts;
}

runtime::Task<void> read_loop(std::shared_ptr<SimulatorLink> link,
                              runtime::Sender<tavrin::MessageFromSimulator> incoming,
                              tavrin::SimulationId simulation_id, std::shared_ptr<SpareBatches> spares) {
    const std::string id = id_text(simulation_id);
    // Every message is handled where it was read, on the socket's strand:
    // decoded straight from the read buffer and queued for the handler.
    auto on_message = [&](const websocket::MessageView& message) {
        if (link->stopped()) return false;
        if (!message.binary) {
            QLOG_ERROR(kTarget, "Got message from server in wrong format", log::f("simulation_id", id),
                       log::f("message", websocket_message_debug(message)));
            return true;
        }
        auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data.data()),
                                                   message.data.size());
        tavrin::MessageFromSimulator decoded;
        if (auto spare = spares->take()) decoded = std::move(*spare);
        if (auto error = tavrin::decode_into(bytes, decoded)) {
            QLOG_ERROR(kTarget, "Message from server could not be parsed", log::f("simulation_id", id),
                       log::f("error", error->message()));
            return true;
        }
        if (!incoming.send(std::move(decoded)).ok()) {
            QLOG_DEBUG(kTarget, "Sender for incoming simulation messages has been disconnected",
                       log::f("simulation_id", id));
            return false;
        }
        return true;
    };
    auto reading = link->ws.read_each(on_message);
    auto end = co_await std::move(reading);
    if (link->stopped()) {
        // Torn down on purpose: nothing to report.
    } else if (!end.ok()) {
        if (websocket::is_end_of_stream(end.error())) {
            QLOG_DEBUG(kTarget, "WebSocket stream for incoming simulation messages has been disconnected",
                       log::f("simulation_id", id));
        } else {
            QLOG_ERROR(kTarget, "Failed to read next message from simulation server",
                       log::f("simulation_id", id), log::f("error", end.error().message()));
        }
    } else if (*end == websocket::ReadEnd::PeerClosed) {
        // The simulator's close frame: a message of the wrong kind, and the end of the stream.
        QLOG_ERROR(kTarget, "Got message from server in wrong format", log::f("simulation_id", id),
                   log::f("message", "Close(None)"));
        QLOG_DEBUG(kTarget, "WebSocket stream for incoming simulation messages has been disconnected",
                   log::f("simulation_id", id));
    }
    QLOG_INFO(kTarget, "simulator WebSocket read loop ended", log::f("simulation_id", id));
    incoming.reset();
    // Nothing reads this socket again: give it back now, not when the next
    // command finds it gone (the writer then fails that write as before). A
    // simulator per testcase would otherwise keep one descriptor per run.
    link->close_socket();
}

runtime::Task<void> SimulationConnection::run(runtime::Receiver<tavrin::MessageFromSimulator> incoming,
                                              simulation::SharedSimulationController controller,
                                              tavrin::SimulationId simulation_id,
                                              std::shared_ptr<SpareBatches> spares) {
    while (true) {
        // Messages that are already queued are taken without suspending: a
        // busy simulator then costs no hand-over between threads per batch.
        auto message = incoming.try_receive();
        if (!message) {
            auto receiving = incoming.receive();
            message = co_await std::move(receiving);
            if (!message) co_return;
        }
        handle_message_from_server(*controller, *message, simulation_id);
        if (auto* batch = std::get_if<tavrin::from_simulator::EventsUpdate>(&*message); batch && spares)
            spares->give(std::move(*batch));
    }
}

void SimulationConnection::handle_message_from_server(simulation::ControllerMutex& controller,
                                                      const tavrin::MessageFromSimulator& message,
                                                      tavrin::SimulationId simulation_id) {
    namespace fs = tavrin::from_simulator;
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, fs::SimulationStarted>) {
                controller.lock("SimulationConnection::handle_message_from_server::simulation_started")
                    ->simulation_started();
            } else if constexpr (std::is_same_v<M, fs::SimulationPaused>) {
                controller.lock("SimulationConnection::handle_message_from_server::simulation_paused")
                    ->simulation_paused();
            } else if constexpr (std::is_same_v<M, fs::SimulationResumed>) {
                controller.lock("SimulationConnection::handle_message_from_server::simulation_resumed")
                    ->simulation_resumed();
            } else if constexpr (std::is_same_v<M, fs::SimulationStopped>) {
                controller.lock("SimulationConnection::handle_message_from_server::simulation_stopped")
                    ->simulation_stopped();
            } else if constexpr (std::is_same_v<M, tavrin::DesignHierarchy>) {
                QLOG_WARN(kTarget, "received another design hierarchy after the initial one",
                          log::f("simulation_id", id_text(simulation_id)));
            } else {
                static_assert(std::is_same_v<M, fs::EventsUpdate>);
                auto c = controller.lock_with_threshold(
                    "SimulationConnection::handle_message_from_server::append_events",
                    std::chrono::milliseconds(20));
                c->append_reports(m.reports);
                c->append_events(m);
            }
        },
        message);
}

}  // namespace quarrow::simulator
