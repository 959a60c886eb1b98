// Messages from a simulator to this system: the design hierarchy, run-state
// notices, and batches of value changes and reports.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tavrin/src/design_hierarchy.hpp"
#include "tavrin/src/time.hpp"

namespace tavrin::from_simulator {

// A new value as the simulator sends it: one 64-bit word, read according to
// the signal's type by whoever stores it.
using RawValue = std::uint64_t;

// One value change of one signal element.
struct Event {
    LogicalTime time;
    RawValue value = 0;
    friend bool operator==(const Event&, const Event&) = default;
};

// The span of simulation time that a batch covers.
struct TimeRange {
    LogicalTime start;
    LogicalTime end;
    friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

enum class Severity : std::uint8_t { Note = 0, Warning = 1, Error = 2, Failure = 3 };

// One VHDL report or assertion message.
struct Report {
    LogicalTime time;
    std::string message;
    Severity severity = Severity::Note;
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    friend bool operator==(const Report&, const Report&) = default;
};

// The changes of one signal element: `count` events of the batch's flat
// event array, starting at `first`.
struct SignalEvents {
    SignalElementId element_id;
    std::size_t first = 0;
    std::size_t count = 0;
    friend bool operator==(const SignalEvents&, const SignalEvents&) = default;
};

// One batch. All events of all signals sit in one flat array, in wire order,
// so that decoding a batch allocates per batch, never per event or per signal.
struct EventsUpdate {
    TimeRange time_range;
    std::vector<SignalEvents> signals;
    std::vector<Event> events;
    std::vector<Report> reports;

    std::span<const Event> events_of(const SignalEvents& s) const {
        assert(s.first + s.count <= events.size());
        return std::span<const Event>(events).subspan(s.first, s.count);
    }

    // Appends one signal's changes (for whoever builds batches).
    void add_signal(SignalElementId id, std::span<const Event> changes) {
        signals.push_back({id, events.size(), changes.size()});
        events.insert(events.end(), changes.begin(), changes.end());
    }

    friend bool operator==(const EventsUpdate&, const EventsUpdate&) = default;
};

struct SimulationStarted {
    friend bool operator==(const SimulationStarted&, const SimulationStarted&) = default;
};
struct SimulationPaused {
    friend bool operator==(const SimulationPaused&, const SimulationPaused&) = default;
};
struct SimulationResumed {
    friend bool operator==(const SimulationResumed&, const SimulationResumed&) = default;
};
struct SimulationStopped {
    friend bool operator==(const SimulationStopped&, const SimulationStopped&) = default;
};

// The variant index is the wire tag: 4 is `DesignHierarchy`, 5 is `Events`.
using MessageFromSimulator = std::variant<SimulationStarted, SimulationPaused, SimulationResumed,
                                          SimulationStopped, DesignHierarchy, EventsUpdate>;

inline constexpr std::size_t design_hierarchy_tag = 4;
inline constexpr std::size_t events_tag = 5;

}  // namespace tavrin::from_simulator

namespace tavrin {
using from_simulator::MessageFromSimulator;
}
