// The VPI plug-in's side of the simulator protocol: a loopback WebSocket
// listener served on a thread of its own, and the run state it shares with
// the simulation thread.
//
// Two threads meet here: the simulation thread (the simulator's own, in its
// callbacks) and the link thread (the WebSocket). Everything below the mutex
// is shared; the simulation thread never holds it while it calls the
// simulator, and the link thread never holds it across a co_await.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tavrin/src/design_hierarchy.hpp"
#include "tavrin/src/from_simulator.hpp"
#include "tavrin/src/to_simulator.hpp"

namespace nubra_vpi {

class Link {
public:
    // Binds a free loopback port and starts the link thread; throws when the
    // port cannot be bound. Every connection gets `hierarchy` first. With
    // `start_paused` the run waits for the first Run.
    Link(const tavrin::DesignHierarchy& hierarchy, bool start_paused);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    std::uint16_t port() const noexcept { return port_; }

    // --- simulation thread ---
    enum class Action { Go, Block, Stop };
    struct Step {
        Action action = Action::Go;
        bool announce_pause = false;  // the run has just paused: tell the simulator's peer after flushing
        bool reset_tracking = false;  // a connection came or went: nothing is tracked any more
        std::vector<tavrin::SignalElementId> track;
        std::vector<tavrin::SignalElementId> untrack;
    };
    // At every new simulation time: records `now`, hands over the tracking
    // orders and says whether the run goes on, waits or is to stop.
    Step next_step(tavrin::PhysicalTime now);
    // Blocks until a command or a connection changes something.
    void wait_for_change();
    // Queues a message for the connected peer (dropped without one). Waits
    // while many messages are queued, so that a slow peer slows the run
    // instead of filling memory.
    void send(const tavrin::MessageFromSimulator& message);
    bool connected() const;
    // The run has ended: sends SimulationStopped and waits, at most `grace`,
    // until everything queued has been written and the connection closed.
    void end(std::chrono::milliseconds grace);

private:
    enum class State { Waiting, Running, Paused, Ended };

    struct Impl;
    void handle(const tavrin::MessageToSimulator& message);  // link thread, under the lock
    void queue_locked(std::vector<std::uint8_t> frame);
    void wake_writer();

    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::vector<std::uint8_t> hierarchy_frame_;

    mutable std::mutex mutex_;
    std::condition_variable changed_cv_;  // the simulation thread waits here
    std::condition_variable drained_cv_;  // for room in the queue, and for the end
    bool changed_ = false;
    State state_ = State::Running;
    bool pause_announced_ = false;
    bool stop_requested_ = false;
    std::optional<tavrin::PhysicalTime> run_until_;
    tavrin::PhysicalTime now_ = 0;
    bool connected_ = false;
    bool in_flight_ = false;
    bool reset_tracking_ = false;
    std::vector<tavrin::SignalElementId> track_;
    std::vector<tavrin::SignalElementId> untrack_;
    std::deque<std::vector<std::uint8_t>> out_;

    std::thread thread_;
};

}  // namespace nubra_vpi
