// Helpers shared by the simulation tests: captured log events and small
// builders for events and hierarchies.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/src/design_hierarchy.hpp"
#include "tavrin/src/from_simulator.hpp"
#include "telemetry/log.hpp"

namespace quarrow::simulation::testing {

// Owns string copies of the record's target, message and fields, so captured events stay readable
// after logging returns.
struct CapturedEvent {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    // Returns the first field with this name, or "<absent>", so a missing field fails a comparison
    // with a readable value.
    std::string field(std::string_view name) const {
        for (const auto& [k, v] : fields)
            if (k == name) return v;
        return "<absent>";
    }
};

// Installs a sink that keeps every event (all levels) while it lives.
class LogCapture {
public:
    // The directive with an empty target at Trace level lets events from every target and level
    // reach the sink.
    LogCapture() {
        auto sink = std::make_unique<Sink>(book_);
        log::Filter filter;
        filter.add(log::Directive{"", log::Level::Trace});
        std::vector<std::unique_ptr<log::Sink>> sinks;
        sinks.push_back(std::move(sink));
        log::install(std::move(filter), std::move(sinks));
    }
    // On destruction, installs an empty filter with no sinks.
    ~LogCapture() { log::install(log::Filter(), {}); }

    // Returns a copy taken under the lock, so callers can iterate while other threads keep
    // logging.
    std::vector<CapturedEvent> events() const {
        std::lock_guard lock(book_->mutex);
        return book_->events;
    }
    // Keeps events whose level compares less than or equal to the given one. The tests use this as
    // "this level or more severe" (Warn returns warnings, Error returns errors).
    std::vector<CapturedEvent> at_least(log::Level level) const {
        std::vector<CapturedEvent> out;
        for (auto& e : events())
            if (e.level <= level) out.push_back(e);
        return out;
    }
    // Unlike at_least, this matches one level exactly.
    std::vector<std::string> messages(log::Level level) const {
        std::vector<std::string> out;
        for (auto& e : events())
            if (e.level == level) out.push_back(e.message);
        return out;
    }
    void clear() {
        std::lock_guard lock(book_->mutex);
        book_->events.clear();
    }

private:
    // Shared with the sink: a thread that took the sink just before the capture
    // was uninstalled may still write after this capture is gone.
    struct Book {
        std::mutex mutex;
        std::vector<CapturedEvent> events;
    };
    struct Sink : log::Sink {
        explicit Sink(std::shared_ptr<Book> book) : book(std::move(book)) {}
        // Copies the record into owned strings before taking the lock, so the lock covers only the
        // push.
        void write(const log::Record& r) override {
            CapturedEvent e{r.level, std::string(r.target), std::string(r.message), {}};
            for (const auto& f : r.fields) e.fields.emplace_back(std::string(f.name), f.value);
            std::lock_guard lock(book->mutex);
            book->events.push_back(std::move(e));
        }
        std::shared_ptr<Book> book;
    };
    std::shared_ptr<Book> book_ = std::make_shared<Book>();
};

using tavrin::from_simulator::Event;

// One event for events(): physical time, delta cycle and raw value.
struct E {
    std::uint64_t physical;
    std::uint64_t delta;
    std::uint64_t raw;
};

inline std::vector<Event> events(std::initializer_list<E> list) {
    std::vector<Event> out;
    for (const E& e : list) out.push_back(Event{tavrin::LogicalTime{e.physical, e.delta}, e.raw});
    return out;
}

inline tavrin::SignalType bit_type() { return tavrin::SignalType{tavrin::SignalType::Bit{}}; }
inline tavrin::SignalType logic_type() { return tavrin::SignalType{tavrin::SignalType::Logic{}}; }
inline tavrin::SignalType integer_type(std::int64_t min, std::int64_t max) {
    return tavrin::SignalType{tavrin::SignalType::Integer{min, max, tavrin::Direction::To}};
}
inline tavrin::SignalType real_type() {
    return tavrin::SignalType{tavrin::SignalType::Real{-1e9, 1e9, tavrin::Direction::To}};
}
// Builds a downto range from count - 1 to 0. The element count is count times the element type's
// count, so arrays of arrays report their total leaf elements: array_type(2, array_type(2, bit))
// reports 4.
inline tavrin::SignalType array_type(std::uint32_t count, tavrin::SignalType element) {
    tavrin::SignalType::Array a;
    a.left = static_cast<std::int32_t>(count) - 1;
    a.right = 0;
    a.direction = tavrin::Direction::Downto;
    a.element_count = count * element.element_count();
    a.element_type = tavrin::Box<tavrin::SignalType>(std::move(element));
    return tavrin::SignalType{std::move(a)};
}
// The total element count is passed in by the caller, not computed from the fields.
inline tavrin::SignalType record_type(std::vector<tavrin::RecordField> fields, std::uint32_t count) {
    return tavrin::SignalType{tavrin::SignalType::Record{std::move(fields), count}};
}

// Wraps the signals in one root design-entity module named "tb", under a fixed simulation id.
inline tavrin::DesignHierarchy hierarchy_with(std::vector<tavrin::Signal> signals) {
    tavrin::Module m;
    m.name = "tb";
    m.kind = tavrin::ModuleKind{tavrin::ModuleKind::DesignEntity{"tb", "sim"}};
    m.signals = std::move(signals);
    tavrin::DesignHierarchy h;
    h.simulation_id = 0x2a;
    h.name = "tb";
    h.root_modules.push_back(std::move(m));
    return h;
}

}  // namespace quarrow::simulation::testing
