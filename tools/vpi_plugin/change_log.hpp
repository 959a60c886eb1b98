// The hand-over of value changes from the simulation thread to the link
// thread. Inside a value-change callback the simulation thread only appends
// the net's raw value and the time to a log; comparing each element with its
// last value, numbering the deltas and building the element changes is left
// to the link thread, beside the simulation. Tracking orders go into the same
// log, so that the link thread sees them in their place among the values.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "tavrin/src/design_hierarchy.hpp"
#include "tavrin/src/from_simulator.hpp"

namespace nubra_vpi {

// The form of a value in the log.
enum class ValueForm : std::uint8_t {
    Levels,  // one byte per element: its std_logic level (0-8; any other byte is out of range)
    Bits,    // one byte per element: a bit or boolean (0 or 1; others out of range)
    Number,  // eight bytes: the number's bits as the binary string shows them
    Text,    // the simulator's binary value string, leftmost character first
};

// The log one batch's worth of callbacks appends to: flat bytes, reserved
// once and reused, so that appending rarely allocates (only a step larger
// than the whole reserve grows it). Each entry is a kind byte (with the value
// form), the signal, the size of what follows and that; the time is logged
// only when it differs from the last one logged.
class ChangeLog {
public:
    enum class Kind : std::uint8_t { Value, Current, Track, Untrack, Reset, Time };
    static constexpr std::size_t kHeaderBytes = 1 + 2 * sizeof(std::uint32_t);
    static constexpr tavrin::PhysicalTime kNoTime = UINT64_MAX;

    ChangeLog() = default;
    explicit ChangeLog(std::size_t capacity) { reserve(capacity); }
    ChangeLog(ChangeLog&& other) noexcept
        : storage_(std::move(other.storage_)),
          capacity_(std::exchange(other.capacity_, 0)),
          used_(std::exchange(other.used_, 0)),
          time_(std::exchange(other.time_, kNoTime)) {}
    ChangeLog& operator=(ChangeLog&& other) noexcept {
        storage_ = std::move(other.storage_);
        capacity_ = std::exchange(other.capacity_, 0);
        used_ = std::exchange(other.used_, 0);
        time_ = std::exchange(other.time_, kNoTime);
        return *this;
    }

    // A net's value after a change: returns where its `size` bytes go.
    std::byte* value(std::uint32_t signal, tavrin::PhysicalTime time, ValueForm form, std::size_t size) {
        if (time != time_) log_time(time);
        std::byte* at = append(kHeaderBytes + size);
        header(at, Kind::Value, form, signal, size);
        return at + kHeaderBytes;
    }
    // Where newly tracked elements of a net stand (they are recorded in the
    // order given) and the value that later changes are compared with.
    void current(std::uint32_t signal, tavrin::PhysicalTime time, ValueForm form, const void* bytes,
                 std::size_t size, const std::vector<std::uint32_t>& elements);
    // An element is tracked from here on; `slot` names it in the batches.
    void track(std::uint32_t signal, std::uint32_t element, std::uint32_t slot);
    void untrack(std::uint32_t signal, std::uint32_t element);
    // Nothing is tracked any more, and the changes of the batch so far are dropped.
    void reset();

    std::size_t size() const noexcept { return used_; }
    bool empty() const noexcept { return used_ == 0; }
    std::size_t capacity() const noexcept { return capacity_; }
    void clear() noexcept {
        used_ = 0;
        time_ = kNoTime;
    }
    // Takes memory for `capacity` bytes in all (its pages are touched only
    // when written).
    void reserve(std::size_t capacity);
    const std::byte* data() const noexcept { return storage_.get(); }

private:
    std::byte* append(std::size_t n) {
        if (capacity_ - used_ < n) reserve(std::max(capacity_ * 2, used_ + n));
        std::byte* at = storage_.get() + used_;
        used_ += n;
        return at;
    }
    // Written field by field: a header put together first and copied whole
    // stalls the callback on its own stores.
    static void header(std::byte* at, Kind kind, ValueForm form, std::uint32_t signal, std::size_t size) {
        at[0] =
            static_cast<std::byte>(static_cast<std::uint8_t>(kind) | static_cast<std::uint8_t>(form) << 4);
        std::memcpy(at + 1, &signal, sizeof signal);
        const auto size32 = static_cast<std::uint32_t>(size);
        std::memcpy(at + 1 + sizeof signal, &size32, sizeof size32);
    }
    void log_time(tavrin::PhysicalTime time);
    void entry(Kind kind, std::uint32_t signal, std::uint32_t a, std::uint32_t b, std::uint32_t words);

    std::unique_ptr<std::byte[]> storage_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    tavrin::PhysicalTime time_ = kNoTime;  // the time last logged
};

// A batch as the simulation thread hands it over.
struct LoggedBatch {
    ChangeLog log;
    tavrin::PhysicalTime seen = 0;  // the latest time known simulated: the batch ends there
    std::vector<tavrin::from_simulator::Report> reports;
    std::shared_ptr<const std::vector<tavrin::SignalElementId>> slots;  // slot -> element
};

// One value change as the link thread records it: `slot` names the element
// through the batch's slot table.
struct Change {
    std::uint32_t slot = 0;
    std::uint32_t delta = 0;
    tavrin::PhysicalTime physical = 0;
    tavrin::from_simulator::RawValue value = 0;
    friend bool operator==(const Change&, const Change&) = default;
};

// A batch of recorded changes, to be grouped per element and encoded.
struct RawBatch {
    tavrin::from_simulator::TimeRange time_range;
    std::vector<Change> changes;  // in recording order, so in time order per element
    std::vector<tavrin::from_simulator::Report> reports;
    std::shared_ptr<const std::vector<tavrin::SignalElementId>> slots;  // slot -> element
};

// Groups a batch's changes per element (elements in slot order, each
// element's changes in recording order) into `out`, reusing its storage.
void build_events_update(const RawBatch& batch, tavrin::from_simulator::EventsUpdate& out);

// The link thread's side: reads the logs in the order they were written,
// compares each value with the net's last one and records the tracked
// elements that changed. Its state (last values, tracking, the deltas of the
// current time, the end of the last batch) runs on from one log to the next.
class ChangeRecorder {
public:
    // The nets and their types, by signal id.
    explicit ChangeRecorder(const tavrin::DesignHierarchy& hierarchy);

    // Turns `in` into `out` (reusing its storage; `in`'s reports move over).
    // False when the batch holds nothing new: no change, no report and no
    // later end.
    bool take(LoggedBatch& in, RawBatch& out);

private:
    struct Net {
        tavrin::SignalType type;
        std::uint32_t elements = 0;
        bool levels = false;        // one std_logic level per element; else one number
        std::vector<char> tracked;  // per element, once any was tracked
        std::vector<std::uint32_t> slot;
        std::vector<std::byte> last;  // the last value, in the form `last_form`
        ValueForm last_form = ValueForm::Text;
        bool has_last = false;
    };

    void changed(Net& net, tavrin::PhysicalTime time, ValueForm form, const std::byte* bytes,
                 std::size_t size);
    void current(Net& net, tavrin::PhysicalTime time, ValueForm form, const std::byte* bytes,
                 std::size_t size, const std::byte* elements, std::size_t count);
    void record(std::uint32_t slot, tavrin::from_simulator::RawValue value, tavrin::PhysicalTime now);
    Net* net_of(std::uint32_t signal);

    std::vector<Net> nets_;                       // signal id - 1
    std::vector<tavrin::LogicalTime> slot_last_;  // slot -> time of its last recorded change
    tavrin::PhysicalTime clock_time_ = 0;
    tavrin::Delta clock_delta_ = 0;
    tavrin::LogicalTime prev_end_{};
    std::vector<Change>* out_ = nullptr;  // the changes being recorded
};

}  // namespace nubra_vpi
