/*
 * Implements the control-client registry, which keeps three maps, each under its own mutex: client
 * queues, launched runs' output paths and paths attached to connected simulations. A
 * design-hierarchy announcement moves a path from the launched map to the attached map, and
 * stopping a simulation detaches it. Each map is changed under its own lock, which is released
 * before the next lock is taken. Broadcasts send while holding the client lock but log afterwards.
 * Senders that are removed are destroyed only after the lock is released.
 */
#include "shared/control_clients.hpp"

#include <utility>

#include <fmt/format.h>

#include "telemetry/log.hpp"

namespace quarrow::shared {

namespace {
constexpr std::string_view kTarget = "quarrow::control::connection";
using control::protocol::ControlMessageFromQuarrow;
}  // namespace

// Example: the name "top.tb.dut" with the hierarchy "dut" matches in the suffix test, because the
// character before "dut" is a dot. With the hierarchy "tb" it fails that test, and the loop then
// finds ".tb." after the first dot.
bool launched_name_matches(std::string_view name, std::string_view hierarchy) noexcept {
    if (name == hierarchy) return true;
    // The strict size check guarantees a character precedes the suffix, so the index is in range.
    if (name.size() > hierarchy.size() && name.ends_with(hierarchy) &&
        name[name.size() - hierarchy.size() - 1] == '.') {
        return true;
    }
    // "." + hierarchy + "." anywhere in the name.
    for (std::size_t pos = name.find('.'); pos != std::string_view::npos; pos = name.find('.', pos + 1)) {
        std::string_view rest = name.substr(pos + 1);
        // Because rest is strictly longer than the hierarchy, rest[hierarchy.size()] is always in
        // range.
        if (rest.size() > hierarchy.size() && rest.starts_with(hierarchy) && rest[hierarchy.size()] == '.') {
            return true;
        }
    }
    return false;
}

void ControlClients::insert_client(ClientId id, ControlClientSender sender) {
    std::lock_guard lock(clients_mutex_);
    clients_.insert_or_assign(id, std::move(sender));
}

void ControlClients::remove_client(ClientId id) {
    // The close is logged even when no entry exists for the id.
    QLOG_INFO(kTarget, "Closed " + log::client_id_hex(id));
    // This holds the removed sender so that it is destroyed at the end of the function, after
    // clients_mutex_ has been released.
    ControlClientSender dropped;
    {
        std::lock_guard lock(clients_mutex_);
        auto it = clients_.find(id);
        if (it == clients_.end()) return;
        dropped = std::move(it->second);
        clients_.erase(it);
    }
    // The sender is dropped outside the lock: it may wake the client's writer.
}

bool ControlClients::remove_client(ClientId id, const void* own_queue) {
    QLOG_INFO(kTarget, "Closed " + log::client_id_hex(id));
    ControlClientSender dropped;
    {
        std::lock_guard lock(clients_mutex_);
        auto it = clients_.find(id);
        // A newer connection that reused the same port has a different queue, so its entry is left
        // in place and false is returned.
        if (it == clients_.end() || it->second.queue_id() != own_queue) return false;
        dropped = std::move(it->second);
        clients_.erase(it);
    }
    return true;
}

void ControlClients::broadcast(const ControlMessageFromQuarrow& message) {
    // Error texts are gathered under the lock and logged after it is released, so logging never
    // holds clients_mutex_.
    std::vector<std::string> failures;
    {
        std::lock_guard lock(clients_mutex_);
        for (const auto& [id, sender] : clients_) {
            auto sent = sender.send(message);
            if (!sent.ok()) failures.push_back(sent.error().message());
        }
    }
    for (const auto& error : failures) {
        QLOG_ERROR(kTarget, "Message was not send successfully", log::f("error", error));
    }
}

bool ControlClients::has_client(ClientId id) const {
    std::lock_guard lock(clients_mutex_);
    return clients_.contains(id);
}

std::vector<ClientId> ControlClients::client_ids() const {
    std::lock_guard lock(clients_mutex_);
    std::vector<ClientId> ids;
    ids.reserve(clients_.size());
    for (const auto& entry : clients_) ids.push_back(entry.first);
    return ids;
}

void ControlClients::insert_launched_simulation(std::string testcase_name, std::string output_path) {
    std::lock_guard lock(launched_mutex_);
    launched_simulations_.insert_or_assign(std::move(testcase_name), std::move(output_path));
}

std::optional<std::string> ControlClients::launched_simulation(std::string_view testcase_name) const {
    std::lock_guard lock(launched_mutex_);
    auto it = launched_simulations_.find(testcase_name);
    if (it == launched_simulations_.end()) return std::nullopt;
    return it->second;
}

std::size_t ControlClients::launched_simulation_count() const {
    std::lock_guard lock(launched_mutex_);
    return launched_simulations_.size();
}

std::optional<std::string> ControlClients::simulator_output(tavrin::SimulationId id) const {
    std::lock_guard lock(outputs_mutex_);
    auto it = simulator_outputs_.find(id);
    if (it == simulator_outputs_.end()) return std::nullopt;
    return it->second;
}

void ControlClients::remove_simulator_output(tavrin::SimulationId id) {
    std::lock_guard lock(outputs_mutex_);
    simulator_outputs_.erase(id);
}

// The hierarchy name is read here, before it is moved into the message below.
void ControlClients::announce_design_hierarchy(tavrin::SimulationId id, tavrin::DesignHierarchy hierarchy) {
    if (hierarchy.name) {
        std::optional<std::string> matched;
        {
            std::lock_guard lock(launched_mutex_);
            // Searching the map in key order makes the lexically first matching testcase win.
            for (const auto& entry : launched_simulations_) {
                if (launched_name_matches(entry.first, *hierarchy.name)) {
                    matched = entry.first;
                    break;
                }
            }
        }
        if (matched) {
            // Removed by key after the search: a concurrent announcement that
            // took the same entry meanwhile leaves nothing to attach.
            std::optional<std::string> path;
            {
                std::lock_guard lock(launched_mutex_);
                auto it = launched_simulations_.find(*matched);
                if (it != launched_simulations_.end()) {
                    path = std::move(it->second);
                    launched_simulations_.erase(it);
                }
            }
            if (path) {
                std::lock_guard lock(outputs_mutex_);
                simulator_outputs_.insert_or_assign(id, std::move(*path));
            }
        }
    }
    ControlMessageFromQuarrow message{ControlMessageFromQuarrow::GotDesignHierarchy{
        id, std::move(hierarchy.name), hierarchy.start_time, std::move(hierarchy.root_modules)}};
    broadcast(message);
}

void ControlClients::announce_simulation_started(tavrin::SimulationId id) {
    // The output path is read under its own lock before the broadcast, so the message carries
    // whatever path is attached at that moment.
    ControlMessageFromQuarrow message{ControlMessageFromQuarrow::SimulationStarted{id, simulator_output(id)}};
    broadcast(message);
}

void ControlClients::simulation_started(tavrin::SimulationId id) { announce_simulation_started(id); }

void ControlClients::simulation_paused(tavrin::SimulationId id) {
    broadcast(ControlMessageFromQuarrow{ControlMessageFromQuarrow::SimulationPaused{id}});
}

void ControlClients::simulation_resumed(tavrin::SimulationId id) {
    broadcast(ControlMessageFromQuarrow{ControlMessageFromQuarrow::SimulationResumed{id}});
}

void ControlClients::simulation_stopped(tavrin::SimulationId id) {
    // The path is detached before the broadcast, so a later announce_simulation_started for this
    // id carries no path.
    remove_simulator_output(id);
    broadcast(ControlMessageFromQuarrow{ControlMessageFromQuarrow::SimulationStopped{id}});
}

}  // namespace quarrow::shared
