// One connection attempt to an announced simulator: the already-connected
// check, the WebSocket connect (5 seconds at most; the marker file is deleted
// when the simulator cannot be reached), then the installation of the
// simulation's controller from the simulator's first message.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "runtime/runtime.hpp"
#include "shared/context.hpp"
#include "simulator/connection.hpp"
#include "tavrin/src/time.hpp"

namespace quarrow::simulator {

inline constexpr const char* kConnectTarget = "quarrow::simulator::connect";

// Ids whose connection attempt is under way, so that a marker reported twice
// (listed and watched, or created and then written) connects once.
class PendingConnections {
public:
    // Releases its id when destroyed; empty when the id was taken already.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(o.id_) {}
        Reservation& operator=(Reservation&& o) noexcept {
            if (this != &o) {
                release();
                owner_ = std::exchange(o.owner_, nullptr);
                id_ = o.id_;
            }
            return *this;
        }
        ~Reservation() { release(); }
        explicit operator bool() const noexcept { return owner_ != nullptr; }
        void release();

    private:
        friend class PendingConnections;
        Reservation(std::shared_ptr<PendingConnections> owner, tavrin::SimulationId id)
            : owner_(std::move(owner)), id_(id) {}
        std::shared_ptr<PendingConnections> owner_;
        tavrin::SimulationId id_ = 0;
    };

    static Reservation try_reserve(const std::shared_ptr<PendingConnections>& self, tavrin::SimulationId id);
    bool contains(tavrin::SimulationId id) const;

private:
    mutable std::mutex mutex_;
    std::set<tavrin::SimulationId> ids_;
};

// What every connection attempt carries.
struct ConnectContext {
    shared::Context shared;           // of its records, Simulations and ControlClients are used
    std::filesystem::path directory;  // the marker directory, for stale-file removal
    std::shared_ptr<PendingConnections> pending = std::make_shared<PendingConnections>();
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
};

// A connected simulator that is not installed yet.
struct ConnectedSimulator {
    ConnectionParts parts;
    PendingConnections::Reservation reservation;
    tavrin::SimulationId simulation_id = 0;
};

// The first half of an attempt, bounded by the connect timeout: nothing when
// the simulation is registered or being connected already, or when the
// simulator cannot be reached (its marker file is then deleted).
runtime::Task<std::optional<ConnectedSimulator>> connect_simulator(
    std::shared_ptr<const ConnectContext> context, tavrin::SimulationId simulation_id, std::uint16_t port);

// Waits for the simulator's first message, which must be its design
// hierarchy, then builds the state, starts the trimming task, builds the
// controller, starts the connection's message handler, registers the
// controller in `simulations` under `announced_id` and announces the
// hierarchy to the control clients. On success the connection's queues and
// task handles have moved into the controller and its handler; on failure
// they are left in `connection` for the caller to close. Errors:
// "Simulator disconnected before sending the design hierarchy." and
// "Expected design hierarchy as first message from the simulator but got: <message>".
runtime::Task<Result<simulation::SharedSimulationController>> install_controller(
    ConnectionParts& connection, tavrin::SimulationId announced_id,
    std::shared_ptr<shared::ControlClients> control_clients,
    std::shared_ptr<shared::Simulations> simulations);

// The second half: waits for the first message and installs the controller.
// A failure is logged ("failed to create simulation controller") and closes
// the connection; the marker file stays.
runtime::Task<void> install_simulator(std::shared_ptr<const ConnectContext> context,
                                      ConnectedSimulator connected);

// A whole attempt (both halves, one after the other).
runtime::Task<void> try_connect(std::shared_ptr<const ConnectContext> context,
                                tavrin::SimulationId simulation_id, std::uint16_t port);

// Deletes `directory`/<port>-<id>.server (the canonical name). A failure is
// logged at DEBUG ("could not remove stale marker file").
void remove_stale_marker_file(const std::filesystem::path& directory, std::uint16_t port,
                              tavrin::SimulationId simulation_id);

}  // namespace quarrow::simulator
