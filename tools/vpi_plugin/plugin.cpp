// The VPI plug-in that the simulator executable loads into the simulator: it
// announces the running design to the server's simulator link, obeys its run
// commands and sends the value changes of the tracked signals and the reports.
//
// Settings come from the environment, set by the simulator executable:
//   NUBRA_VPI_NAME   the design hierarchy's name (the testcase's full name)
//   NUBRA_VPI_WAIT   "1": start paused until the first Run
//   NUBRA_VPI_ID     the simulation id (hexadecimal, as in announcement names); random otherwise
//   NUBRA_VPI_STRING_VALUES  "1": read every value through the VPI, none directly
//
// Everything but the link thread and the output reader runs on the
// simulation thread, inside the simulator's callbacks.
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <vpi_user.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "capture.hpp"
#include "design.hpp"
#include "direct_values.hpp"
#include "link.hpp"
#include "tavrin/src/announcement.hpp"

namespace nubra_vpi {
namespace {

using namespace tavrin;

// The flush and heartbeat checks look at the clock at every step: the coarse
// clock, of a few milliseconds' resolution (well below the flush interval),
// costs a fraction of the precise one.
struct Clock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<Clock>;
    // Part of what makes a clock; nothing here reads it.
    [[maybe_unused]] static constexpr bool is_steady = true;
    static time_point now() noexcept {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
};

// A batch goes out after this much wall time or once its log holds this many
// bytes (about 16,000 element changes of busy vectors), at the end of a step;
// within a step at four times that.
constexpr auto kFlushInterval = std::chrono::milliseconds(20);
constexpr std::size_t kFlushBytes = 128 * 1024;
constexpr std::size_t kStepFlushBytes = 4 * kFlushBytes;
// A batch's log is reserved at once for this many bytes, so that a callback
// rarely grows it.
constexpr std::size_t kLogCapacity = kStepFlushBytes + kFlushBytes;
constexpr auto kSyncTimeout = std::chrono::milliseconds(2000);
constexpr auto kEndGrace = std::chrono::milliseconds(5000);
// The simulator's TIME'HIGH: the time it reports once it has run out of events.
constexpr PhysicalTime kTimeHigh = 0x7fffffffffffffffULL;
// Scalar nets that may serve as heartbeats while nothing is tracked.
constexpr std::size_t kHeartbeatCandidates = 8;
// Value changes between two looks at the wall clock, while running free.
constexpr std::uint64_t kBeatsPerClockLook = 64;
// Changes whose times a heartbeat's record must tell right before the
// heartbeat may rest between looks.
constexpr std::uint32_t kLastEventChecks = 16;
// A resting heartbeat sleeps about this long in wall time between two looks;
// the simulation time it sleeps (in femtoseconds) follows.
constexpr auto kRest = std::chrono::milliseconds(5);
constexpr PhysicalTime kFirstRest = 1'000'000;
constexpr PhysicalTime kLongestRest = PhysicalTime{1} << 50;

// A net as the plug-in keeps it. Values are read straight from the
// simulator's signal records where they could be found, else in the form of
// its binary string (the only form its VPI gives), and logged as they are:
// the link thread compares them with the last ones.
struct Net {
    vpiHandle handle = nullptr;
    std::uint32_t id = 0;  // signal id
    SignalType type;
    std::uint32_t elements = 0;
    bool levels = false;              // one std_logic level per character; else one number
    std::vector<char> tracked;        // per element
    std::vector<std::uint32_t> slot;  // per element: its slot + 1 once it was ever tracked
    std::uint32_t tracked_count = 0;
    vpiHandle callback = nullptr;         // value-change callback, for tracking or as a heartbeat
    bool heartbeat = false;               // armed as a heartbeat
    std::uint64_t beats = 0;              // value changes seen while it had a callback
    std::uint32_t last_event_checks = 0;  // changes whose time its record told right
    bool last_event_wrong = false;        // its record told a change's time wrong
    std::optional<DirectValues> direct;   // where its values are read from, when not through the VPI
    bool direct_sought = false;
    std::string text;            // the value read directly, as a string
    std::vector<std::byte> raw;  // the value read directly, as the records hold it
};
// Marker path for the signal handler: written once before it can run.
char g_marker_path[4096];

void remove_marker_now() {
    if (g_marker_path[0] != '\0') ::unlink(g_marker_path);
}

extern "C" void on_terminating_signal(int sig) {
    remove_marker_now();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

PhysicalTime vpi_now() {
    s_vpi_time t{};
    t.type = vpiSimTime;
    vpi_get_time(nullptr, &t);
    return (std::uint64_t{t.high} << 32) | t.low;
}

std::string vpi_text(PLI_INT32 property, vpiHandle h) {
    const char* s = vpi_get_str(property, h);
    return s ? std::string(s) : std::string();
}

SimulationId simulation_id_from_env() {
    if (const char* text = std::getenv("NUBRA_VPI_ID"); text && *text) {
        if (auto id = simulation_id_from_str(text); id.ok()) return *id;
    }
    std::random_device rd;
    SimulationId v = (std::uint64_t{rd()} << 32 | rd()) & kMaxSimulationId;
    return v == 0 ? 1 : v;
}

// The simulation thread's side. Two ways to get control back from the
// simulator while it runs:
// - stepping: a callback at every new simulation time, while signals are
//   tracked (the batch ends are then exact steps), while a run time is in
//   force, or when the design has no scalar net to serve as a heartbeat;
// - running free: while nothing is tracked, no per-step callback at all; the
//   value changes of one scalar net (the heartbeat) look at the link's
//   attention flag and, now and then, at the wall clock, and ask for a single
//   step callback when there is something to do. A batch run that nobody
//   watches so costs the simulator one cheap callback per heartbeat change.
class Simulation {
public:
    explicit Simulation(std::unique_ptr<OutputCapture> capture) : capture_(std::move(capture)) {}

    void start_of_simulation();
    void next_time();
    void value_changed(Net& net);
    void end_of_simulation();
    // A rest's timer: its own simulation time, none of the design's.
    static PLI_INT32 on_rest_end(p_cb_data data);
    // Last call, at process exit: ends what the end of simulation did not.
    void shutdown();

private:
    void walk(vpiHandle scope, const std::string& path, Module& module, const DesignTree& tree);
    void checkpoint(PhysicalTime now);
    void apply(Link::Step& step, PhysicalTime now);
    bool track(SignalElementId id);
    void untrack(SignalElementId id);
    void untrack_all();
    bool direct(const Net& net) const { return net.direct && net.direct->per_element() == net.levels; }
    const char* read_value(Net& net);
    void log_value(Net& net, PhysicalTime now);
    void log_current(Net& net, const std::vector<std::uint32_t>& elements, PhysicalTime now);
    void set_callback(Net& net, bool wanted);
    void run_free(PhysicalTime now);
    void tune_heartbeats(PhysicalTime now);
    bool trusted_last_event(const Net& net) const;
    void rest(PhysicalTime now);
    void rest_ended(std::uint64_t generation);
    void disarm_heartbeats();
    void request_step();
    void flush(PhysicalTime seen);
    void finish();

    std::unique_ptr<OutputCapture> capture_;
    std::unique_ptr<Link> link_;
    std::vector<std::unique_ptr<Net>> nets_;  // signal id - 1
    std::vector<Net*> heartbeat_candidates_;
    std::vector<SignalElementId> slot_ids_;  // slot -> element
    std::shared_ptr<const std::vector<SignalElementId>> slots_shared_;
    bool slots_changed_ = false;
    std::uint32_t tracked_total_ = 0;
    bool stepping_ = true;
    bool step_pending_ = false;  // a step callback is registered and has not run
    bool run_until_active_ = false;
    bool first_step_ = true;
    std::uint64_t beats_ = 0;
    Clock::time_point sampling_since_{};  // heartbeats are being sampled since then
    bool sampling_ = false;
    Net* chosen_heartbeat_ = nullptr;
    std::uint64_t chosen_beats_ = 0;
    // A heartbeat whose record tells its last change rests, without its
    // callback, for a while of simulation time after each look: a timer of
    // that length arms it again, and its first change then looks. Its record
    // still tells the last change at the end of the run.
    bool resting_ = false;
    bool look_at_next_beat_ = false;
    std::uint64_t rest_generation_ = 0;
    PhysicalTime rest_ = kFirstRest;
    PhysicalTime rest_timer_at_ = kTimeHigh;  // the time of the last rest's timer
    std::chrono::steady_clock::time_point rest_since_{};
    PhysicalTime seen_ = 0;         // the latest time the simulation was seen at
    PhysicalTime handed_seen_ = 0;  // the time the last batch handed over ended at
    Clock::time_point last_flush_ = Clock::now();
    LoggedBatch batch_;
    std::filesystem::path marker_;
    bool finished_ = false;
};

std::unique_ptr<Simulation> g_simulation;

PLI_INT32 on_start(p_cb_data) {
    g_simulation->start_of_simulation();
    return 0;
}
PLI_INT32 on_next_time(p_cb_data) {
    g_simulation->next_time();
    return 0;
}
PLI_INT32 on_value_change(p_cb_data data) {
    g_simulation->value_changed(*reinterpret_cast<Net*>(data->user_data));
    return 0;
}
// A run that the server stopped never reached the end of its test, so it must
// not count as passed: GHDL would exit 0 after our finish, so the process ends
// here with a failing status, once the run's last output has been passed on.
constexpr int kStoppedExitStatus = 1;
bool g_stopped_by_server = false;

PLI_INT32 on_end(p_cb_data) {
    g_simulation->end_of_simulation();
    if (g_stopped_by_server) {
        g_simulation->shutdown();
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(kStoppedExitStatus);
    }
    return 0;
}

PLI_INT32 on_finish(p_cb_data) {
    vpi_control(vpiFinish, 0);
    return 0;
}

// A callback that runs once, at the next simulation time (cbNextSimTime) or
// after `delay` (cbAfterDelay), with `user` as its user data.
void register_timed(PLI_INT32 reason, PLI_INT32 (*routine)(p_cb_data), PhysicalTime delay = 0,
                    std::uint64_t user = 0) {
    s_vpi_time t{};
    t.type = vpiSimTime;
    t.high = static_cast<PLI_UINT32>(delay >> 32);
    t.low = static_cast<PLI_UINT32>(delay);
    s_cb_data cb{};
    cb.reason = reason;
    cb.cb_rtn = routine;
    cb.time = &t;
    cb.user_data = reinterpret_cast<PLI_BYTE8*>(static_cast<std::uintptr_t>(user));
    vpi_register_cb(&cb);
}

// GHDL ignores a finish from a next-time callback; one from a delay callback,
// even of no delay, ends the run in the current time step.
void request_finish() {
    static bool requested = false;
    if (requested) return;
    requested = true;
    g_stopped_by_server = true;
    register_timed(cbAfterDelay, on_finish);
}

void register_next_time() { register_timed(cbNextSimTime, on_next_time); }

// Reading every value through the VPI serves as a check on the direct reads
// and to measure them.
bool direct_reads_enabled() {
    static const bool enabled = [] {
        const char* text = std::getenv("NUBRA_VPI_STRING_VALUES");
        return !(text && std::strcmp(text, "1") == 0);
    }();
    return enabled;
}

void Simulation::walk(vpiHandle scope, const std::string& path, Module& module, const DesignTree& tree) {
    if (vpiHandle it = vpi_iterate(vpiNet, scope)) {
        while (vpiHandle h = vpi_scan(it)) {
            auto net = std::make_unique<Net>();
            net->handle = h;
            net->id = static_cast<std::uint32_t>(nets_.size() + 1);
            const bool vector = vpi_get(vpiVector, h) != 0;
            net->type = signal_type_of(static_cast<std::uint32_t>(vpi_get(vpiSize, h)), vector);
            const NetShape shape = net_shape(net->type);
            net->elements = shape.elements;
            net->levels = shape.levels;
            net->tracked.assign(net->elements, 0);
            net->slot.assign(net->elements, 0);
            if (!vector && net->elements == 1 && heartbeat_candidates_.size() < kHeartbeatCandidates)
                heartbeat_candidates_.push_back(net.get());
            Signal s;
            s.name = vpi_text(vpiName, h);
            s.id = static_cast<SignalInstanceId>(nets_.size() + 1);
            s.typ = net->type;
            module.signals.push_back(std::move(s));
            nets_.push_back(std::move(net));
        }
    }
    if (vpiHandle it = vpi_iterate(vpiInternalScope, scope)) {
        while (vpiHandle h = vpi_scan(it)) {
            Module sub;
            const std::string name = vpi_text(vpiName, h);
            const std::string sub_path = path.empty() ? name : fmt::format("{}.{}", path, name);
            sub.name = name;
            ModuleKind::DesignEntity unit{name, ""};
            if (const auto* u = tree.unit_of(sub_path)) unit = {u->entity, u->architecture};
            sub.kind.v = unit;
            walk(h, sub_path, sub, tree);
            module.submodules.push_back(std::move(sub));
        }
    }
}

// How long a run that the server started waits for the server to connect
// before it runs: NUBRA_VPI_SERVER_WAIT_MS, none by default.
std::chrono::milliseconds server_wait_from_env() {
    const char* text = std::getenv("NUBRA_VPI_SERVER_WAIT_MS");
    if (!text || !*text) return std::chrono::milliseconds(0);
    char* end = nullptr;
    const unsigned long long ms = std::strtoull(text, &end, 10);
    if (*end != '\0') return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(std::min<unsigned long long>(ms, 600'000));
}

void Simulation::start_of_simulation() {
    DesignTree tree;
    if (capture_) {
        capture_->sync(kSyncTimeout);
        tree = capture_->tree();
    }
    DesignHierarchy hierarchy;
    hierarchy.simulation_id = simulation_id_from_env();
    hierarchy.start_time =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (vpiHandle it = vpi_iterate(vpiModule, nullptr)) {
        while (vpiHandle top = vpi_scan(it)) {
            Module m;
            const std::string name = vpi_text(vpiName, top);
            m.name = name;
            ModuleKind::DesignEntity unit{name, ""};
            if (const auto* u = tree.unit_of("")) unit = {u->entity, u->architecture};
            m.kind.v = unit;
            walk(top, "", m, tree);
            hierarchy.root_modules.push_back(std::move(m));
        }
    }
    if (const char* name = std::getenv("NUBRA_VPI_NAME"); name && *name) {
        hierarchy.name = name;
    } else if (!hierarchy.root_modules.empty()) {
        hierarchy.name = hierarchy.root_modules.front().name;
    }
    const char* wait = std::getenv("NUBRA_VPI_WAIT");
    const bool start_paused = wait && std::strcmp(wait, "1") == 0;
    try {
        link_ = std::make_unique<Link>(hierarchy, start_paused);
    } catch (const std::exception& e) {
        std::cerr << "nubra-vpi: cannot listen on a loopback port: " << e.what() << "\n";
        return;  // the run goes on, unobserved
    }
    std::error_code ec;
    const auto directory = marker_directory();
    std::filesystem::create_directories(directory, ec);
    marker_ = marker_file_path(directory, link_->port(), hierarchy.simulation_id);
    std::strncpy(g_marker_path, marker_.c_str(), sizeof g_marker_path - 1);
    std::ofstream(marker_).put('\n');
    if (!std::filesystem::exists(marker_, ec))
        std::cerr << "nubra-vpi: cannot write the announcement " << marker_.string() << "\n";
    // A run that the server started is short-lived as often as not: it waits
    // (bounded) until the server has connected and been greeted, so that the
    // server sees it, and takes any tracking that came with the connection.
    if (!start_paused) {
        if (const auto bound = server_wait_from_env(); bound.count() > 0) link_->wait_for_peer(bound);
    }
    batch_.log.reserve(kLogCapacity);
    checkpoint(0);
}

void Simulation::next_time() {
    step_pending_ = false;
    if (!link_ || finished_) return;
    const PhysicalTime now = vpi_now();
    // The last step of a run that ran out of events is at TIME'HIGH: no time
    // of the design's own, and nothing is left to do at it.
    if (now == kTimeHigh) return;
    checkpoint(now);
}

void Simulation::request_step() {
    if (step_pending_) return;
    step_pending_ = true;
    register_next_time();
}

void Simulation::checkpoint(PhysicalTime now) {
    // Everything before this step has been simulated.
    const PhysicalTime completed = seen_;
    // A rest's timer may still be pending once steps are followed again: its
    // time is none of the design's.
    if (now > seen_ && now != rest_timer_at_) seen_ = now;
    const bool due = Clock::now() - last_flush_ >= kFlushInterval;
    if (capture_ && due) std::fflush(stdout);  // reports reach the reader
    if (first_step_ || run_until_active_ || link_->attention()) {
        first_step_ = false;
        for (;;) {
            Link::Step step = link_->next_step(now);
            run_until_active_ = step.run_until.has_value();
            apply(step, now);
            if (step.action == Link::Action::Go) break;
            if (step.action == Link::Action::Stop) {
                flush(completed);
                request_finish();
                return;
            }
            flush(completed);
            if (step.announce_pause) link_->send(MessageFromSimulator(from_simulator::SimulationPaused{}));
            link_->wait_for_change();
        }
    }
    if (batch_.log.size() >= kFlushBytes || due) flush(completed);
    stepping_ = tracked_total_ > 0 || run_until_active_ || heartbeat_candidates_.empty();
    if (stepping_) {
        disarm_heartbeats();
        request_step();
    } else {
        run_free(now);
    }
}

void Simulation::set_callback(Net& net, bool wanted) {
    if (wanted && !net.callback) {
        static s_vpi_time time_kind{vpiSimTime, 0, 0, 0.0};
        static s_vpi_value value_kind{};
        value_kind.format = vpiSuppressVal;
        s_cb_data cb{};
        cb.reason = cbValueChange;
        cb.cb_rtn = on_value_change;
        cb.obj = net.handle;
        cb.time = &time_kind;
        cb.value = &value_kind;
        cb.user_data = reinterpret_cast<PLI_BYTE8*>(&net);
        net.callback = vpi_register_cb(&cb);
        // The records stay where they are for the whole run: sought once.
        if (!net.direct_sought && net.callback && direct_reads_enabled()) {
            net.direct_sought = true;
            s_vpi_value v{};
            v.format = vpiBinStrVal;
            vpi_get_value(net.handle, &v);
            if (v.value.str) net.direct = DirectValues::find(net.callback, cb, v.value.str);
            if (net.direct) {
                net.text.assign(net.direct->width(), '\0');
                net.raw.assign(net.direct->raw_size(), std::byte{0});
            }
        }
    } else if (!wanted && net.callback) {
        vpi_remove_cb(net.callback);
        net.callback = nullptr;
    }
}

// Running free: the heartbeats give control back. They are sampled for a
// while, then only one stays armed: the quietest that still beats often
// enough, which costs the simulator least. Should it fall silent while
// something else gives control, all are sampled again; while it stays
// silent, commands wait for its next change or the end of the run.
void Simulation::run_free(PhysicalTime now) {
    if (!sampling_ && !chosen_heartbeat_) {
        for (Net* net : heartbeat_candidates_) {
            net->heartbeat = true;
            net->beats = 0;
            set_callback(*net, true);
        }
        sampling_ = true;
        sampling_since_ = Clock::now();
        return;
    }
    tune_heartbeats(now);
}

void Simulation::disarm_heartbeats() {
    for (Net* net : heartbeat_candidates_) {
        if (!net->heartbeat) continue;
        net->heartbeat = false;
        set_callback(*net, net->tracked_count > 0);
    }
    sampling_ = false;
    chosen_heartbeat_ = nullptr;
    resting_ = false;
    look_at_next_beat_ = false;
}

void Simulation::tune_heartbeats(PhysicalTime now) {
    if (sampling_) {
        if (Clock::now() - sampling_since_ < kFlushInterval) return;
        // The quietest net that still beats often enough to look at the clock
        // a few times per flush interval; else the busiest there is.
        Net* chosen = nullptr;
        for (Net* net : heartbeat_candidates_) {
            if (!net->heartbeat) continue;
            const bool enough = net->beats >= kBeatsPerClockLook;
            if (!chosen || (enough && (chosen->beats < kBeatsPerClockLook || net->beats < chosen->beats)) ||
                (!enough && chosen->beats < kBeatsPerClockLook && net->beats > chosen->beats))
                chosen = net;
        }
        if (!chosen || chosen->beats == 0) return;  // nothing beat yet: keep sampling
        for (Net* net : heartbeat_candidates_) {
            if (net == chosen) continue;
            net->heartbeat = false;
            set_callback(*net, net->tracked_count > 0);
        }
        sampling_ = false;
        chosen_heartbeat_ = chosen;
        chosen_beats_ = chosen->beats;
        return;
    }
    if (resting_) return;
    if (chosen_heartbeat_->beats == chosen_beats_) {
        chosen_heartbeat_ = nullptr;  // fell silent: sample them all again
        run_free(now);
        return;
    }
    chosen_beats_ = chosen_heartbeat_->beats;
    rest(now);
}

bool Simulation::trusted_last_event(const Net& net) const {
    return net.direct && net.direct->has_last_event() && !net.last_event_wrong &&
           net.last_event_checks >= kLastEventChecks;
}

// The chosen heartbeat rests until a timer ends the rest. The timer keeps a
// run alive until it fires, so it is set only from a step of the design, and
// the heartbeat's next change (not the timer) gives control back: a run that
// has run out of events ends right after the timer.
void Simulation::rest(PhysicalTime now) {
    Net& heartbeat = *chosen_heartbeat_;
    if (!trusted_last_event(heartbeat) || now > kTimeHigh - rest_) return;
    set_callback(heartbeat, false);
    resting_ = true;
    look_at_next_beat_ = false;
    rest_since_ = std::chrono::steady_clock::now();
    rest_timer_at_ = now + rest_;
    register_timed(cbAfterDelay, on_rest_end, rest_, ++rest_generation_);
}

PLI_INT32 Simulation::on_rest_end(p_cb_data data) {
    g_simulation->rest_ended(reinterpret_cast<std::uintptr_t>(data->user_data));
    return 0;
}

void Simulation::rest_ended(std::uint64_t generation) {
    if (generation != rest_generation_ || !resting_ || finished_) return;
    resting_ = false;
    // The simulation time of a rest follows the wall time it took.
    const auto rested = std::chrono::steady_clock::now() - rest_since_;
    if (rested < kRest / 2 && rest_ < kLongestRest) {
        rest_ *= 2;
    } else if (rested > kRest * 2 && rest_ > 1) {
        rest_ /= 2;
    }
    look_at_next_beat_ = true;
    set_callback(*chosen_heartbeat_, true);
}

void Simulation::apply(Link::Step& step, PhysicalTime now) {
    if (step.reset_tracking) untrack_all();
    for (SignalElementId id : step.untrack) untrack(id);
    // The current values, so that the store knows where each new element
    // stands: one read per net, however many of its elements came.
    std::map<std::uint32_t, std::vector<std::uint32_t>> fresh;
    for (SignalElementId id : step.track)
        if (track(id)) fresh[id.signal].push_back(id.element);
    for (const auto& [signal, elements] : fresh) log_current(*nets_[signal - 1], elements, now);
    if (slots_changed_) {
        slots_shared_ = std::make_shared<const std::vector<SignalElementId>>(slot_ids_);
        slots_changed_ = false;
    }
}

const char* Simulation::read_value(Net& net) {
    if (net.direct) {
        net.direct->read(net.text.data());
        return net.text.c_str();
    }
    s_vpi_value v{};
    v.format = vpiBinStrVal;
    vpi_get_value(net.handle, &v);
    return v.value.str;
}

// Logs the net's value after a change, as it is: the link thread compares it
// with the last one and records the tracked elements that changed.
void Simulation::log_value(Net& net, PhysicalTime now) {
    if (direct(net)) {
        net.direct->copy(batch_.log.value(net.id, now, net.direct->form(), net.direct->raw_size()));
        return;
    }
    const char* bits = read_value(net);
    if (!bits) return;
    const std::size_t size = std::strlen(bits);
    std::memcpy(batch_.log.value(net.id, now, ValueForm::Text, size), bits, size);
}

// Logs where newly tracked elements of a net stand, from one read.
void Simulation::log_current(Net& net, const std::vector<std::uint32_t>& elements, PhysicalTime now) {
    if (direct(net)) {
        net.direct->copy(net.raw.data());
        batch_.log.current(net.id, now, net.direct->form(), net.raw.data(), net.raw.size(), elements);
        return;
    }
    const char* bits = read_value(net);
    if (!bits) return;
    batch_.log.current(net.id, now, ValueForm::Text, bits, std::strlen(bits), elements);
}

bool Simulation::track(SignalElementId id) {
    if (id.signal == 0 || id.signal > nets_.size()) return false;
    Net& net = *nets_[id.signal - 1];
    if (id.element >= net.elements || net.tracked[id.element]) return false;
    if (net.slot[id.element] == 0) {
        slot_ids_.push_back(id);
        net.slot[id.element] = static_cast<std::uint32_t>(slot_ids_.size());
        slots_changed_ = true;
    }
    batch_.log.track(id.signal, id.element, net.slot[id.element] - 1);
    net.tracked[id.element] = 1;
    ++net.tracked_count;
    ++tracked_total_;
    set_callback(net, true);
    return true;
}

void Simulation::untrack(SignalElementId id) {
    if (id.signal == 0 || id.signal > nets_.size()) return;
    Net& net = *nets_[id.signal - 1];
    if (id.element >= net.elements || !net.tracked[id.element]) return;
    net.tracked[id.element] = 0;
    batch_.log.untrack(id.signal, id.element);
    --tracked_total_;
    if (--net.tracked_count == 0) set_callback(net, net.heartbeat);
}

void Simulation::untrack_all() {
    for (auto& net : nets_) {
        std::fill(net->tracked.begin(), net->tracked.end(), 0);
        net->tracked_count = 0;
        set_callback(*net, net->heartbeat);
    }
    tracked_total_ = 0;
    batch_.log.reset();
}

void Simulation::value_changed(Net& net) {
    if (finished_) return;
    const PhysicalTime now = vpi_now();
    seen_ = now;
    ++net.beats;
    if (net.heartbeat && net.last_event_checks < kLastEventChecks && net.direct &&
        net.direct->has_last_event()) {
        if (net.direct->last_event() == now) {
            ++net.last_event_checks;
        } else {
            net.last_event_wrong = true;
        }
    }
    if (net.tracked_count != 0) {
        log_value(net, now);
        if (batch_.log.size() >= kStepFlushBytes) flush(now);
    }
    if (stepping_ || step_pending_) return;
    if (link_->attention() || look_at_next_beat_) {
        look_at_next_beat_ = false;
        request_step();
    } else if (++beats_ % kBeatsPerClockLook == 0 && Clock::now() - last_flush_ >= kFlushInterval) {
        request_step();
    }
}

void Simulation::flush(PhysicalTime seen) {
    last_flush_ = Clock::now();
    // Reports wait for a peer; value changes are only ever of tracked elements.
    if (capture_ && link_ && link_->connected()) batch_.reports = capture_->take_reports();
    if (finished_) {
        // The last batch reaches the last time simulated, which a report may tell.
        for (const Report& r : batch_.reports)
            if (r.time.physical > seen && r.time.physical != kTimeHigh) seen = r.time.physical;
    }
    // The link thread ends the batch at `seen`, or at the last change it
    // records, whichever is later.
    if (batch_.log.empty() && batch_.reports.empty() && seen == handed_seen_) return;
    handed_seen_ = seen;
    batch_.seen = seen;
    batch_.slots = slots_shared_;
    if (!link_) {
        batch_.log.clear();
        return;
    }
    link_->send(batch_);
    // Storage handed back is reused as it is; only a new log is reserved here.
    if (batch_.log.capacity() < kLogCapacity) batch_.log.reserve(kLogCapacity);
}

void Simulation::finish() {
    if (finished_) return;
    finished_ = true;
    if (capture_) capture_->sync(kSyncTimeout);  // the last reports
    if (link_) {
        // A run that ran out of events ends at TIME'HIGH; one finished by the
        // design or by a stop ends at its own time.
        const PhysicalTime now = vpi_now();
        if (now != kTimeHigh && now > seen_) seen_ = now;
        // Heartbeats do not see every step (a resting one none); their
        // records still tell their last changes.
        for (const Net* net : heartbeat_candidates_) {
            if (!trusted_last_event(*net)) continue;
            const PhysicalTime last = net->direct->last_event();
            if (last != kTimeHigh && last > seen_ && (now == kTimeHigh || last <= now)) seen_ = last;
        }
        flush(seen_);
        link_->end(kEndGrace);
    }
    if (!marker_.empty()) {
        std::error_code ec;
        std::filesystem::remove(marker_, ec);
        g_marker_path[0] = '\0';
    }
    link_.reset();
}

void Simulation::end_of_simulation() { finish(); }

void Simulation::shutdown() {
    finish();
    if (capture_) capture_->stop();
}

void at_exit() {
    if (g_simulation) g_simulation->shutdown();
}

void startup() {
    std::unique_ptr<OutputCapture> capture;
    const char* no_capture = std::getenv("NUBRA_VPI_NO_CAPTURE");
    if (!(no_capture && std::strcmp(no_capture, "1") == 0)) capture = OutputCapture::start();
    g_simulation = std::make_unique<Simulation>(std::move(capture));
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, on_terminating_signal);
    std::atexit(at_exit);

    s_cb_data start{};
    start.reason = cbStartOfSimulation;
    start.cb_rtn = on_start;
    vpi_register_cb(&start);
    s_cb_data end{};
    end.reason = cbEndOfSimulation;
    end.cb_rtn = on_end;
    vpi_register_cb(&end);
}

}  // namespace
}  // namespace nubra_vpi

extern "C" {
__attribute__((visibility("default"))) void (*vlog_startup_routines[])() = {nubra_vpi::startup, nullptr};
}
