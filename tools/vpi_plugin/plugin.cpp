// The VPI plug-in that the simulator executable loads into the simulator: it
// announces the running design to the server's simulator link, obeys its run
// commands and sends the value changes of the tracked signals and the reports.
//
// Settings come from the environment, set by the simulator executable:
//   NUBRA_VPI_NAME   the design hierarchy's name (the testcase's full name)
//   NUBRA_VPI_WAIT   "1": start paused until the first Run
//   NUBRA_VPI_ID     the simulation id (hexadecimal, as in announcement names); random otherwise
//
// Everything but the link thread and the output reader runs on the
// simulation thread, inside the simulator's callbacks.
#include <signal.h>
#include <unistd.h>
#include <vpi_user.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "capture.hpp"
#include "design.hpp"
#include "link.hpp"
#include "tavrin/src/announcement.hpp"

namespace nubra_vpi {
namespace {

using namespace tavrin;
using from_simulator::Event;
using from_simulator::EventsUpdate;

using Clock = std::chrono::steady_clock;

// A batch goes out after this much wall time or this many events.
constexpr auto kFlushInterval = std::chrono::milliseconds(20);
constexpr std::size_t kFlushEvents = 16384;
constexpr auto kSyncTimeout = std::chrono::milliseconds(2000);
constexpr auto kEndGrace = std::chrono::milliseconds(5000);

struct Net {
    vpiHandle handle = nullptr;
    SignalType type;
    std::uint32_t elements = 0;
    std::vector<char> tracked;           // per element
    std::vector<RawValue> last;          // last value sent, per element
    std::vector<LogicalTime> last_time;  // time of that value; physical UINT64_MAX: none
    std::vector<std::vector<Event>> pending;
    std::uint32_t tracked_count = 0;
    vpiHandle callback = nullptr;
    bool scalar_values = false;  // values are read once per net, not per element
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

class Simulation {
public:
    explicit Simulation(std::unique_ptr<OutputCapture> capture) : capture_(std::move(capture)) {}

    void start_of_simulation();
    void next_time();
    void value_changed(Net& net);
    void end_of_simulation();
    // Last call, at process exit: ends what the end of simulation did not.
    void shutdown();

private:
    void walk(vpiHandle scope, const std::string& path, Module& module, const DesignTree& tree);
    void checkpoint(PhysicalTime now);
    void apply(Link::Step& step, PhysicalTime now);
    void track(SignalElementId id, PhysicalTime now);
    void untrack(SignalElementId id);
    void untrack_all();
    std::optional<std::string> read_bits(Net& net);
    void record(Net& net, std::uint32_t element, RawValue value, PhysicalTime now);
    void flush();
    void finish();

    std::unique_ptr<OutputCapture> capture_;
    std::unique_ptr<Link> link_;
    std::vector<std::unique_ptr<Net>> nets_;  // signal id - 1
    std::size_t pending_events_ = 0;
    PhysicalTime clock_time_ = 0;
    Delta clock_delta_ = 0;
    LogicalTime prev_end_{};
    Clock::time_point last_flush_ = Clock::now();
    EventsUpdate batch_;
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
// after no delay (cbAfterDelay).
void register_timed(PLI_INT32 reason, PLI_INT32 (*routine)(p_cb_data)) {
    s_vpi_time no_delay{};
    no_delay.type = vpiSimTime;
    s_cb_data cb{};
    cb.reason = reason;
    cb.cb_rtn = routine;
    cb.time = &no_delay;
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

void Simulation::walk(vpiHandle scope, const std::string& path, Module& module, const DesignTree& tree) {
    if (vpiHandle it = vpi_iterate(vpiNet, scope)) {
        while (vpiHandle h = vpi_scan(it)) {
            auto net = std::make_unique<Net>();
            net->handle = h;
            net->type = signal_type_of(static_cast<std::uint32_t>(vpi_get(vpiSize, h)), vpi_get(vpiVector, h) != 0);
            net->elements = std::holds_alternative<SignalType::Unsupported>(net->type.v) ? 0 : net->type.element_count();
            net->scalar_values = std::holds_alternative<SignalType::Integer>(net->type.v);
            net->tracked.assign(net->elements, 0);
            net->last.assign(net->elements, 0);
            net->last_time.assign(net->elements, LogicalTime{UINT64_MAX, 0});
            net->pending.resize(net->elements);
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
    checkpoint(0);
    register_next_time();
}

void Simulation::next_time() {
    if (!link_ || finished_) return;
    checkpoint(vpi_now());
    register_next_time();
}

void Simulation::checkpoint(PhysicalTime now) {
    if (capture_ && Clock::now() - last_flush_ >= kFlushInterval) std::fflush(stdout);  // reports reach the reader
    for (;;) {
        Link::Step step = link_->next_step(now);
        apply(step, now);
        if (step.action == Link::Action::Go) {
            if (pending_events_ >= kFlushEvents || Clock::now() - last_flush_ >= kFlushInterval) flush();
            return;
        }
        if (step.action == Link::Action::Stop) {
            flush();
            request_finish();
            return;
        }
        flush();
        if (step.announce_pause) link_->send(MessageFromSimulator(from_simulator::SimulationPaused{}));
        link_->wait_for_change();
    }
}

void Simulation::apply(Link::Step& step, PhysicalTime now) {
    if (step.reset_tracking) untrack_all();
    for (SignalElementId id : step.untrack) untrack(id);
    for (SignalElementId id : step.track) track(id, now);
}

std::optional<std::string> Simulation::read_bits(Net& net) {
    s_vpi_value v{};
    v.format = vpiBinStrVal;
    vpi_get_value(net.handle, &v);
    if (!v.value.str) return std::nullopt;
    return std::string(v.value.str);
}

void Simulation::track(SignalElementId id, PhysicalTime now) {
    if (id.signal == 0 || id.signal > nets_.size()) return;
    Net& net = *nets_[id.signal - 1];
    if (id.element >= net.elements || net.tracked[id.element]) return;
    net.tracked[id.element] = 1;
    ++net.tracked_count;
    if (!net.callback) {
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
    }
    // The current value, so that the store knows where the element stands.
    if (auto bits = read_bits(net)) {
        if (auto value = element_value(net.type, *bits, id.element)) record(net, id.element, *value, now);
    }
}

void Simulation::untrack(SignalElementId id) {
    if (id.signal == 0 || id.signal > nets_.size()) return;
    Net& net = *nets_[id.signal - 1];
    if (id.element >= net.elements || !net.tracked[id.element]) return;
    net.tracked[id.element] = 0;
    net.last_time[id.element] = LogicalTime{UINT64_MAX, 0};
    if (--net.tracked_count == 0 && net.callback) {
        vpi_remove_cb(net.callback);
        net.callback = nullptr;
    }
}

void Simulation::untrack_all() {
    for (auto& net : nets_) {
        std::fill(net->tracked.begin(), net->tracked.end(), 0);
        std::fill(net->last_time.begin(), net->last_time.end(), LogicalTime{UINT64_MAX, 0});
        for (auto& p : net->pending) p.clear();
        net->tracked_count = 0;
        if (net->callback) {
            vpi_remove_cb(net->callback);
            net->callback = nullptr;
        }
    }
    pending_events_ = 0;
}

void Simulation::record(Net& net, std::uint32_t element, RawValue value, PhysicalTime now) {
    LogicalTime& last = net.last_time[element];
    if (last.physical != UINT64_MAX && net.last[element] == value) return;
    // The VPI tells no delta cycles: an element changes at most once per
    // delta, so a second change at the same time opens the next delta.
    if (now != clock_time_) {
        clock_time_ = now;
        clock_delta_ = 0;
    }
    if (last.physical == now && last.delta >= clock_delta_) clock_delta_ = last.delta + 1;
    const LogicalTime at{now, clock_delta_};
    net.pending[element].push_back({at, value});
    ++pending_events_;
    last = at;
    net.last[element] = value;
}

void Simulation::value_changed(Net& net) {
    if (finished_ || net.tracked_count == 0) return;
    const PhysicalTime now = vpi_now();
    auto bits = read_bits(net);
    if (!bits) return;
    if (net.scalar_values) {
        if (auto value = element_value(net.type, *bits, 0)) record(net, 0, *value, now);
    } else if (bits->size() == net.elements) {
        for (std::uint32_t e = 0; e < net.elements; ++e) {
            if (!net.tracked[e]) continue;
            if (auto value = logic_level((*bits)[e])) record(net, e, *value, now);
        }
    }
    if (pending_events_ >= 4 * kFlushEvents) flush();
}

void Simulation::flush() {
    last_flush_ = Clock::now();
    std::vector<Report> reports;
    // Reports wait for a peer; value changes are only ever of tracked elements.
    if (capture_ && link_ && link_->connected()) reports = capture_->take_reports();
    LogicalTime end{clock_time_, clock_delta_};
    if (end < prev_end_) end = prev_end_;
    if (pending_events_ == 0 && reports.empty() && end == prev_end_) return;
    batch_.signals.clear();
    batch_.events.clear();
    batch_.reports = std::move(reports);
    for (std::size_t i = 0; i < nets_.size(); ++i) {
        Net& net = *nets_[i];
        if (net.tracked_count == 0) continue;
        for (std::uint32_t e = 0; e < net.elements; ++e) {
            auto& pending = net.pending[e];
            if (pending.empty()) continue;
            batch_.add_signal({static_cast<SignalInstanceId>(i + 1), e}, pending);
            pending.clear();
        }
    }
    pending_events_ = 0;
    batch_.time_range = {prev_end_, end};
    prev_end_ = end;
    if (link_) link_->send(batch_);
}

void Simulation::finish() {
    if (finished_) return;
    finished_ = true;
    if (capture_) capture_->sync(kSyncTimeout);  // the last reports
    if (link_) {
        const PhysicalTime now = vpi_now();
        if (now != clock_time_) {
            clock_time_ = now;
            clock_delta_ = 0;
        }
        flush();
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
