/*
 * Connects to a simulator that has announced itself on a local port and installs a simulation
 * controller for it. try_connect runs connect_simulator, then install_simulator, which runs
 * install_controller. An id is reserved in PendingConnections under the registry lock, so a second
 * attempt for the same simulation stops early. The Reservation travels inside ConnectedSimulator
 * until the installation ends, then releases the id. A failed WebSocket connect removes the
 * simulation's marker file. A missing or wrong first message ends the installation with an error,
 * and the connection is then closed.
 */
#include "simulator/connect.hpp"

#include <system_error>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "simulation/controller.hpp"
#include "tavrin/src/announcement.hpp"
#include "tavrin/src/codec.hpp"
#include "telemetry/log.hpp"

namespace quarrow::simulator {

namespace {

constexpr const char* kTarget = kConnectTarget;
// The installation's log events keep the target of the controller they install.
constexpr const char* kControllerTarget = "quarrow::simulation::controller";

std::string id_text(tavrin::SimulationId id) { return tavrin::simulation_id_text(id); }

}  // namespace

void PendingConnections::Reservation::release() {
    // Releasing twice, or releasing an empty reservation, does nothing, because the owner is reset
    // after the first release.
    if (!owner_) return;
    {
        std::lock_guard lock(owner_->mutex_);
        owner_->ids_.erase(id_);
    }
    owner_.reset();
}

PendingConnections::Reservation PendingConnections::try_reserve(
    const std::shared_ptr<PendingConnections>& self, tavrin::SimulationId id) {
    std::lock_guard lock(self->mutex_);
    // When the id is already pending, an empty reservation is answered, which tests false at the
    // caller.
    if (!self->ids_.insert(id).second) return {};
    return Reservation(self, id);
}

bool PendingConnections::contains(tavrin::SimulationId id) const {
    std::lock_guard lock(mutex_);
    return ids_.contains(id);
}

void remove_stale_marker_file(const std::filesystem::path& directory, std::uint16_t port,
                              tavrin::SimulationId simulation_id) {
    const std::filesystem::path path = tavrin::marker_file_path(directory, port, simulation_id);
    std::error_code ec;
    const bool removed = std::filesystem::remove(path, ec);
    // std::filesystem::remove answers false without an error when the file does not exist. That
    // case is given an error code so it is logged like any other failure to remove.
    if (!removed && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    // Failures are only logged at debug level and never reported to the caller.
    if (ec) {
        QLOG_DEBUG(kTarget, "could not remove stale marker file", log::f("path", path.string()),
                   log::f("error", ec.message()));
    }
}

runtime::Task<std::optional<ConnectedSimulator>> connect_simulator(
    std::shared_ptr<const ConnectContext> context, tavrin::SimulationId simulation_id, std::uint16_t port) {
    QLOG_DEBUG(kTarget, "trying to connect to simulation", log::f("port", port),
               log::f("simulation_id", id_text(simulation_id)));
    bool registered = false;
    // Stays empty unless the reservation below succeeds.
    PendingConnections::Reservation reservation;
    {
        // The registry check and the reservation happen under one registry lock.
        // install_controller inserts under the same lock, so an id is never both absent from the
        // registry and unreserved while an install is under way.
        auto registry = context->shared.simulations->lock("simulator_connect::try_connect");
        registered = registry->contains(simulation_id);
        if (!registered) reservation = PendingConnections::try_reserve(context->pending, simulation_id);
    }
    if (registered) {
        QLOG_DEBUG(kTarget, "simulation already connected", log::f("simulation_id", id_text(simulation_id)));
        co_return std::nullopt;
    }
    if (!reservation) {
        QLOG_DEBUG(kTarget, "simulation connection already in progress",
                   log::f("simulation_id", id_text(simulation_id)));
        co_return std::nullopt;
    }

    // The simulator is reached only on the loopback address, at the root path.
    auto connecting = websocket::WebSocket::connect("127.0.0.1", port, "/", context->connect_timeout);
    auto ws = co_await std::move(connecting);
    if (!ws.ok()) {
        if (ws.error().kind() == ErrorKind::TimedOut) {
            QLOG_DEBUG(kTarget, "simulator WebSocket connect timed out", log::f("port", port),
                       log::f("simulation_id", id_text(simulation_id)));
        } else {
            QLOG_DEBUG(kTarget, "simulator WebSocket connect failed", log::f("port", port),
                       log::f("simulation_id", id_text(simulation_id)),
                       log::f("error", ws.error().message()));
        }
        // The marker file is removed on any connect failure, timeouts included.
        remove_stale_marker_file(context->directory, port, simulation_id);
        co_return std::nullopt;
    }
    ConnectedSimulator connected;
    connected.parts = SimulationConnection::open(std::move(ws).value(), simulation_id);
    // Moving the reservation in keeps the id pending until install_simulator finishes with
    // `connected`.
    connected.reservation = std::move(reservation);
    connected.simulation_id = simulation_id;
    co_return std::optional<ConnectedSimulator>(std::move(connected));
}

runtime::Task<Result<simulation::SharedSimulationController>> install_controller(
    ConnectionParts& connection, tavrin::SimulationId announced_id,
    std::shared_ptr<shared::ControlClients> control_clients,
    std::shared_ptr<shared::Simulations> simulations) {
    using namespace simulation;
    auto receiving = connection.incoming.receive();
    auto first = co_await std::move(receiving);
    // A closed channel before the first message makes the installation fail.
    if (!first) co_return fail("Simulator disconnected before sending the design hierarchy.");
    if (first->index() != tavrin::from_simulator::design_hierarchy_tag) {
        co_return fail("Expected design hierarchy as first message from the simulator but got: " +
                       tavrin::debug_text(*first));
    }
    tavrin::DesignHierarchy& hierarchy = std::get<tavrin::DesignHierarchy>(*first);
    // A mismatched id is only warned about. The connection's announced id is used for the state,
    // the controller and the announcement.
    if (hierarchy.simulation_id != announced_id) {
        QLOG_WARN(kControllerTarget, "design hierarchy simulation_id mismatch",
                  log::f("connection_id", tavrin::simulation_id_text(announced_id)),
                  log::f("hierarchy_id", tavrin::simulation_id_text(hierarchy.simulation_id)));
    }

    // The design record keeps its own deep copy; the original goes to the announcement.
    auto descriptors = SignalDescriptors::from_design_hierarchy(hierarchy);
    // The descriptors are built from the hierarchy before it is moved into the announcement below.
    auto state = SimulationState::create_shared(announced_id, descriptors);

    auto ex = runtime::Runtime::current().executor();
    auto wakeup = std::make_shared<TrimWakeup>();
    (void)TrimManager::spawn(ex, wakeup, state);

    SimulationController::Parts parts;
    parts.simulation_id = announced_id;
    parts.state = state;
    parts.descriptors = descriptors;
    parts.control_clients = control_clients;
    parts.simulator = std::move(connection.outgoing);
    // Without a link, the writer and reader stay unset.
    if (connection.link) {
        parts.writer = connection.link->writer();
        parts.reader = connection.link->reader();
    }
    parts.trim_wakeup = wakeup;
    auto controller = std::make_shared<simulation::ControllerMutex>(
        std::in_place, controller_mutex_name(announced_id), std::move(parts));

    {
        auto registry = simulations->lock("SimulationController::install_2");
        // The controller is registered before the handler runs, so that the simulator's messages
        // find their simulation.
        shared::insert(*registry, controller);
    }

    // Announced before the simulator's next messages are handled: a run that
    // starts at once would otherwise reach the control clients before its
    // simulation does, and without the output path the announcement binds.
    control_clients->announce_design_hierarchy(announced_id, std::move(hierarchy));

    auto handler = runtime::spawn(ex,
                                  SimulationConnection::run(std::move(connection.incoming), controller,
                                                            announced_id, connection.spares),
                                  "simulation message handler");
    // The handler is attached after spawning, under the controller's own lock.
    controller->lock("SimulationController::install")->set_handler(std::move(handler));
    co_return controller;
}

runtime::Task<void> install_simulator(std::shared_ptr<const ConnectContext> context,
                                      ConnectedSimulator connected) {
    auto installing = install_controller(connected.parts, connected.simulation_id,
                                         context->shared.control_clients, context->shared.simulations);
    auto installed = co_await std::move(installing);
    if (!installed.ok()) {
        QLOG_ERROR(kTarget, "failed to create simulation controller",
                   log::f("simulation_id", id_text(connected.simulation_id)),
                   log::f("error", installed.error().message()));
        // Nothing else would close the socket of a simulator that stays silent.
        connected.parts.close();
    }
    // The reservation goes with `connected`: after the registration, or after the failure.
}

runtime::Task<void> try_connect(std::shared_ptr<const ConnectContext> context,
                                tavrin::SimulationId simulation_id, std::uint16_t port) {
    auto connecting = connect_simulator(context, simulation_id, port);
    auto connected = co_await std::move(connecting);
    // Already connected, already pending, or unreachable simulations end here with nothing to
    // install.
    if (!connected) co_return;
    auto installing = install_simulator(std::move(context), std::move(*connected));
    co_await std::move(installing);
}

}  // namespace quarrow::simulator
