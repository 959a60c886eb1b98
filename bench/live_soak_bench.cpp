// Live soak: the server's RSS per stored event and a client's view latency over minutes of a fast feed.
//
// The real server process is fed by tools/simulator_peer with a testbench of a
// 5 ns step: a clock bit, a 32-bit counter (bit_vector), a 32-bit std_logic
// vector (a counter that goes X every 16 steps) and an integer, 66 elements and
// 2 composites, about 9.7 element events per step, paced to about 3.8 M
// element events per second. One plain WebSocket client over loopback
// subscribes to all four signals and shows every element and both composites
// (68 rows). It reads every message the server sends as it arrives
// (asynchronous reads on the client's own I/O thread, which also sends its
// requests), so the server's outgoing queue never backs up. Every 0.5 s it
// changes its view in a fixed rotation of eight: the whole run (start 0,
// binning factor ceil(simulation time / 1920), canvas 1920), a zoom in around
// the marker, a scroll by one tile, a zoom in around the view's centre, a
// scroll back, the live edge, a zoom out, the live edge at one step per bin.
// Every 3 s it moves its marker.
//
// Events stored: the sum over the elements of the "numberTrackedValues" the
// server reports in simulationInformationUpdate after each batch it stores
// (the composites' own entries left out). The peer's count of events sent is
// printed beside it.
//
// Printed: a row every 5 s with the server's RSS (/proc/<pid>/status VmRSS)
// and the element events stored at that moment; the whole-run latency per
// 100 M events of history; the load average at the start and the end.
// Counters: the worst bytes/event; the worst RSS - 2 bytes x events over every
// sample (every 250 ms) and what is left of the budget of decoded events (an
// eighth of physical memory) plus 512 MiB beside it; the events/s stored,
// the latency p50/p99/max of each view kind.
//
// Settings (environment):
//   LIVE_SOAK_SECONDS            soak length (default 180; 20 is enough to try it)
//   LIVE_SOAK_STEPS_PER_SECOND   the peer's pace (default 392000: 9.7 events a step, 3.8 M events/s)
//   LIVE_SOAK_WHOLE_RUN          0: the eighth view is a live edge instead of the whole run
//   LIVE_SOAK_RSS_LIMIT_GB       the soak ends early when the server's RSS passes it (default 14)
//   QUARROW_SERVER_BINARY        another build's server, to compare two builds with the same client and peer
// The server uses the fixed front-end ports: run this program in a network
// namespace of its own, for example
//   unshare -n sh -c 'ip link set lo up && build-rel/bench/live_soak_bench'
// Build it as Release (-DCMAKE_BUILD_TYPE=Release).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "simulation/layer_tree/decode_budget.hpp"
#include "support/child_process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using quarrow::testing::ChildProcess;
using quarrow::testing::TempDir;

constexpr std::uint64_t kSimulationId = 7;
constexpr std::uint64_t kStepFs = 5'000'000;  // 5 ns: a 10 ns clock
constexpr std::uint64_t kCanvas = 1920;
constexpr std::uint64_t kTileBins = 255;
constexpr std::uint64_t kStepsPerBatch = 4000;
constexpr std::uint64_t kBandEvents = 100'000'000;  // whole-run latency per this much history
constexpr auto kViewPeriod = 500ms;
constexpr auto kMarkerPeriod = 3s;
constexpr auto kRowPeriod = 5s;
constexpr auto kRssPeriod = 250ms;  // the RSS limit is checked this often: the RSS can grow by a GB a second
constexpr auto kDrainLimit = 20s;   // after the soak, for answers still on their way

// clk, counter(31 downto 0), lfsr(31 downto 0), value: the peer's generators
// make a clock, two counters (the std_logic one with X and Z) and a counter by 7.
constexpr const char* kHierarchy =
    R"([{"name":"tb","kind":{"DesignEntity":{"entity":"tb_soak","architecture":"sim"}},"submodules":[],)"
    R"("signals":[{"name":"clk","id":1,"typ":"Bit"},)"
    R"({"name":"counter","id":2,"typ":{"Array":{"left":31,"right":0,"direction":"Downto","element_count":32,"element_type":"Bit"}}},)"
    R"({"name":"lfsr","id":3,"typ":{"Array":{"left":31,"right":0,"direction":"Downto","element_count":32,"element_type":"Logic"}}},)"
    R"({"name":"value","id":4,"typ":{"Integer":{"min":-2147483648,"max":2147483647,"direction":"To"}}}]}])";
constexpr std::uint32_t kVectorWidth = 32;

std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::strtoull(v, nullptr, 10);
}
double env_double(const char* name, double fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::strtod(v, nullptr);
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
std::string loadavg() {
    std::string s = read_text("/proc/loadavg");
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}
double load1(const std::string& loadavg_text) { return std::strtod(loadavg_text.c_str(), nullptr); }

// A "Vm...:   N kB" line of /proc/<pid>/status in bytes; 0 when the process is gone.
std::uint64_t status_bytes(pid_t pid, std::string_view key) {
    const std::string s = read_text(fmt::format("/proc/{}/status", pid));
    const std::size_t at = s.find(key);
    if (at == std::string::npos) return 0;
    return std::strtoull(s.c_str() + at + key.size(), nullptr, 10) * 1024;
}

// The unsigned number (quoted or not) after `"key":` at or after `from`;
// `end` gets the position after it.
std::optional<std::uint64_t> number_after(std::string_view text, std::string_view key, std::size_t from,
                                          std::size_t* end = nullptr) {
    const std::string pattern = fmt::format("\"{}\":", key);
    std::size_t at = text.find(pattern, from);
    if (at == std::string_view::npos) return std::nullopt;
    at += pattern.size();
    if (at < text.size() && text[at] == '"') ++at;
    std::uint64_t v = 0;
    std::size_t i = at;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
    if (i == at) return std::nullopt;
    if (end) *end = i;
    return v;
}

// The server and the peer, their output read on a thread of its own (a full
// pipe would stop them).
class Processes {
public:
    explicit Processes(std::uint64_t steps_per_second) {
        std::string why;
        server_ = quarrow::testing::start_own_server(tmp_, "100000", "warn", why);
        if (!server_) throw std::runtime_error("no server: " + why);
        const auto hierarchy = tmp_.path() / "soak_hierarchy.json";
        std::ofstream(hierarchy) << kHierarchy;
        peer_ = std::make_unique<ChildProcess>(
            quarrow::testing::simulator_peer_binary(),
            std::vector<std::string>{
                "--id", std::to_string(kSimulationId), "--announce-dir", (tmp_.path() / "tavrin").string(),
                "--hierarchy", hierarchy.string(), "--step-fs", std::to_string(kStepFs), "--steps-per-batch",
                std::to_string(kStepsPerBatch), "--steps-per-second", std::to_string(steps_per_second),
                "--report-every", "0", "--print-batches"});
        pump_ = std::thread([this] { pump(); });
    }
    ~Processes() {
        stop_ = true;
        pump_.join();
        peer_->terminate();
        peer_->wait(10s);
        server_->terminate();
        server_->wait(30s);
    }

    pid_t server_pid() const { return server_->pid(); }
    bool wait_peer(const std::string& text, std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (peer_->out().find(text, 0) != std::string::npos) return true;
            }
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
    }
    // Element events the peer has sent so far (its "sent Events" lines).
    std::uint64_t events_sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::string server_log_tail() {
        std::lock_guard lock(mutex_);
        const std::string& e = server_->err();
        return e.substr(e.size() > 2000 ? e.size() - 2000 : 0);
    }

private:
    void pump() {
        while (!stop_) {
            {
                std::lock_guard lock(mutex_);
                server_->pump(0ms);
                peer_->pump(0ms);
                const std::string& out = peer_->out();
                for (std::size_t nl; (nl = out.find('\n', parsed_)) != std::string::npos; parsed_ = nl + 1) {
                    const std::string_view line(out.data() + parsed_, nl - parsed_);
                    constexpr std::string_view kEvents = " events=";
                    if (line.rfind("sent Events ", 0) != 0) continue;
                    const std::size_t at = line.find(kEvents);
                    if (at != std::string_view::npos)
                        sent_ += std::strtoull(std::string(line.substr(at + kEvents.size(), 20)).c_str(),
                                               nullptr, 10);
                }
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    TempDir tmp_;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> peer_;
    std::mutex mutex_;
    std::size_t parsed_ = 0;
    std::uint64_t sent_ = 0;
    std::atomic<bool> stop_{false};
    std::thread pump_;
};

std::unique_ptr<beast::websocket::stream<tcp::socket>> connect(asio::io_context& io, std::uint16_t port) {
    auto ws = std::make_unique<beast::websocket::stream<tcp::socket>>(io);
    tcp::resolver resolver(io);
    asio::connect(ws->next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws->handshake("127.0.0.1", "/");
    ws->read_message_max(std::uint64_t{1} << 32);
    return ws;
}

std::string section_request(std::uint64_t start, std::uint64_t factor) {
    return fmt::format(
        R"({{"kind":"visibleWaveformSection","section":{{"startPhysical":"{}","binningFactor":"{}","canvasWidth":{}}}}})",
        start, factor, kCanvas);
}

enum class Kind { WholeRun, Zoom, Scroll, LiveEdge };
constexpr std::array<const char*, 4> kKindNames = {"whole_run", "zoom", "scroll", "live_edge"};

struct View {
    Kind kind;
    std::uint64_t start;
    std::uint64_t factor;
    std::uint64_t first_tile;  // the key of the view's first tile range
    Clock::time_point sent;
    std::uint64_t events_at_send;
    std::optional<double> ms;  // from the request to its tileData
    bool superseded = false;   // a later view was drawn before it
};

// The key of the first tile range of a view: tiles are aligned to 255 bins.
std::uint64_t first_tile_of(std::uint64_t start, std::uint64_t factor) {
    const std::uint64_t span = factor * kTileBins;
    return start / span * span;
}

struct Row {
    double seconds;
    std::uint64_t simulation_fs;
    std::uint64_t events;
    std::uint64_t rss;
};

// The waveform client and its schedule, on one io_context thread: reading,
// writing, the view, marker and sampling timers.
class Soak {
public:
    Soak(Processes& processes, std::chrono::seconds duration, bool whole_run, double rss_limit_bytes)
        : processes_(processes),
          duration_(duration),
          whole_run_(whole_run),
          rss_limit_(rss_limit_bytes),
          view_timer_(io_),
          marker_timer_(io_),
          row_timer_(io_),
          end_timer_(io_) {}

    void run() {
        attach();
        // Tracking must reach the peer before the run starts, or the first
        // steps of some elements are lost.
        if (!processes_.wait_peer("TrackSignals", 30s)) throw std::runtime_error("no signal was tracked");
        {
            auto control = connect(io_, 15108);
            control->text(true);
            control->write(asio::buffer(
                fmt::format(R"({{"kind":"startSimulation","simulationId":{}}})", kSimulationId)));
            control->close(beast::websocket::close_code::normal);
        }
        start_ = Clock::now();
        read_next();
        schedule(view_timer_, start_ + kViewPeriod, kViewPeriod, [this] { next_view(); });
        schedule(marker_timer_, start_ + kMarkerPeriod + 250ms, kMarkerPeriod, [this] { next_marker(); });
        schedule(row_timer_, start_ + kRssPeriod, kRssPeriod, [this] { sample(); });
        end_timer_.expires_at(start_ + duration_);
        end_timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec) finish_views();
        });
        io_.run();
    }

    const std::vector<Row>& rows() const { return rows_; }
    const std::vector<View>& views() const { return views_; }
    bool aborted() const { return aborted_; }
    const std::string& abort_reason() const { return abort_reason_; }
    std::uint64_t messages() const { return messages_; }
    std::uint64_t bytes_received() const { return bytes_; }
    std::uint64_t peak_rss() const { return peak_rss_; }
    // The most that any sample's RSS exceeded 2 bytes per stored event by.
    double worst_excess() const { return worst_excess_; }

private:
    // Connects as a waveform client. The simulation is registered a moment
    // after the peer sees its connection; a client that comes too early gets
    // no answer (its connection stays open until it acts), so the greeting
    // (simulationStatus) is waited for a while only, then it tries again.
    void attach() {
        if (!processes_.wait_peer("connected", 30s))
            throw std::runtime_error("the server did not connect the peer");
        for (int attempt = 0;; ++attempt) {
            if (attempt > 30) throw std::runtime_error("the server does not know the simulation");
            bool greeted = false;
            try {
                ws_ = connect(io_, 15109);
                write_now(fmt::format(R"({{"kind":"init","simulationId":{}}})", kSimulationId));
            } catch (const std::exception&) {
                std::this_thread::sleep_for(200ms);
                continue;
            }
            ws_->async_read(buffer_, [&](boost::system::error_code ec, std::size_t) { greeted = !ec; });
            io_.run_for(1s);
            if (!greeted) {
                boost::system::error_code ignored;
                ws_->next_layer().close(ignored);
                io_.restart();
                io_.run();  // the read ends, aborted
            }
            io_.restart();
            buffer_.consume(buffer_.size());
            if (greeted) break;
        }
        write_now(R"({"kind":"subscribeToSignals","signals":[{"signalId":1,"elementIndex":0},)"
                  R"({"signalId":2},{"signalId":3},{"signalId":4,"elementIndex":0}]})");
        std::string visible = R"({"kind":"visibleSignals","visibleSignals":[{"signalId":1,"elementIndex":0})";
        for (std::uint32_t vector : {2u, 3u}) {
            visible += fmt::format(R"(,{{"signalId":{}}})", vector);
            for (std::uint32_t e = 0; e < kVectorWidth; ++e)
                visible += fmt::format(R"(,{{"signalId":{},"elementIndex":{}}})", vector, e);
        }
        visible += R"(,{"signalId":4,"elementIndex":0}]})";
        write_now(visible);
    }
    void write_now(const std::string& text) {
        ws_->text(true);
        ws_->write(asio::buffer(text));
    }

    // --- writing: one write at a time, in order ---
    void send(std::string text) {
        outbox_.push_back(std::move(text));
        if (outbox_.size() == 1) write_front();
    }
    void write_front() {
        ws_->text(true);
        ws_->async_write(asio::buffer(outbox_.front()), [this](boost::system::error_code ec, std::size_t) {
            if (ec) {
                if (!closing_) fail("write: " + ec.message());
                return;
            }
            outbox_.pop_front();
            if (!outbox_.empty()) write_front();
        });
    }

    // --- reading: every message, as soon as it arrives ---
    void read_next() {
        ws_->async_read(buffer_, [this](boost::system::error_code ec, std::size_t n) {
            if (ec) {
                if (!closing_) fail("read: " + ec.message());
                return;
            }
            const auto at = Clock::now();
            ++messages_;
            bytes_ += n;
            const auto data = buffer_.cdata();
            const std::string_view text(static_cast<const char*>(data.data()), data.size());
            if (ws_->got_binary())
                on_tile_data(at);
            else
                on_text(text);
            buffer_.consume(buffer_.size());
            read_next();
        });
    }

    void on_text(std::string_view text) {
        constexpr std::string_view kTime = R"({"kind":"newSimulationTime")";
        constexpr std::string_view kInformation = R"({"kind":"simulationInformationUpdate")";
        constexpr std::string_view kTiles = R"({"kind":"newTilesMetaData")";
        if (text.starts_with(kTime)) {
            simulation_fs_ = std::max(simulation_fs_, number_after(text, "physicalTime", 0).value_or(0));
        } else if (text.starts_with(kInformation)) {
            on_information(text);
        } else if (text.starts_with(kTiles)) {
            on_tiles_metadata(text);
        }
    }

    // The stored count of each element ("numberTrackedValues" of the entries
    // that name an element; the composites' own entries are left out, their
    // events are those of their elements).
    void on_information(std::string_view text) {
        constexpr std::string_view kEntry = R"({"element":{"signalId":)";
        for (std::size_t at = text.find(kEntry); at != std::string_view::npos; at = text.find(kEntry, at)) {
            std::size_t end = at;
            const auto signal = number_after(text, "signalId", at, &end);
            const std::size_t close = text.find('}', end);
            const bool element = text.compare(end, 16, R"(,"elementIndex":)") == 0;
            const auto index = element ? number_after(text, "elementIndex", end) : std::nullopt;
            const auto count = number_after(text, "numberTrackedValues", close, &end);
            at = end;
            if (!signal || !count || !index) continue;
            std::uint64_t& known = stored_[(*signal << 32) | *index];
            events_ += *count - known;
            known = *count;
        }
    }

    // A pass of the tile manager starts with newTilesMetaData, whose
    // binningFactor and startTime (the key of its first tile range) are those
    // of the section it drew; its tileData follows (passes run one after
    // another, so the next binary message is that pass's). A pass that only
    // follows the live edge keeps the section's key, so the first metadata
    // carrying a view's factor and first tile is that view's answer, as long
    // as no other view still waiting, nor the section drawn last, has the same
    // pair: next_view moves a view by a tile when it would. The tile manager
    // takes only the latest section when several arrive during one pass: a
    // view still waiting when a later one is drawn was superseded, and waited
    // for that later picture.
    void on_tiles_metadata(std::string_view text) {
        const std::size_t data = text.find(R"("data":)");
        const auto factor = number_after(text, "binningFactor", data);
        const auto first_tile = number_after(text, "startTime", data);
        if (!factor || !first_tile) return;
        drawn_ = {*factor, *first_tile};
        for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) {
            const View& v = views_[*it];
            if (v.factor == *factor && v.first_tile == *first_tile) {
                answered_by_next_tiles_.assign(waiting_.begin(), it.base());
                waiting_.erase(waiting_.begin(), it.base());
                return;
            }
        }
    }
    void on_tile_data(Clock::time_point at) {
        if (answered_by_next_tiles_.empty()) return;
        const std::size_t answered = answered_by_next_tiles_.back();
        for (std::size_t i : answered_by_next_tiles_) {
            View& v = views_[i];
            v.ms = std::chrono::duration<double, std::milli>(at - v.sent).count();
            v.superseded = i != answered;
        }
        answered_by_next_tiles_.clear();
        if (finishing_ && waiting_.empty()) stop();
    }

    // --- the schedule ---
    template <typename F>
    void schedule(asio::steady_timer& timer, Clock::time_point at, Clock::duration period, F f) {
        timer.expires_at(at);
        timer.async_wait([this, &timer, at, period, f](boost::system::error_code ec) {
            if (ec || finishing_) return;
            f();
            if (!finishing_) schedule(timer, at + period, period, f);
        });
    }

    // The views move inside the run: a full canvas ends at the simulation time at the latest.
    std::uint64_t clamp_start(std::int64_t start, std::uint64_t factor) const {
        const std::uint64_t width = factor * kCanvas;
        const std::uint64_t last = simulation_fs_ > width ? simulation_fs_ - width : 0;
        if (start < 0) return 0;
        return std::min(static_cast<std::uint64_t>(start), last);
    }
    bool key_taken(std::uint64_t factor, std::uint64_t first_tile) const {
        if (drawn_ == std::pair{factor, first_tile}) return true;
        for (std::size_t i : waiting_) {
            if (views_[i].factor == factor && views_[i].first_tile == first_tile) return true;
        }
        return !views_.empty() && views_.back().factor == factor && views_.back().first_tile == first_tile;
    }

    void next_view() {
        const std::uint64_t n = views_.size();
        const std::uint64_t t = std::max<std::uint64_t>(simulation_fs_, kStepFs);
        const std::uint64_t whole = std::max<std::uint64_t>(1, (t + kCanvas - 1) / kCanvas);
        const View* last = views_.empty() ? nullptr : &views_.back();
        const std::uint64_t factor_now = last ? last->factor : whole;
        const auto centre = [&] {
            return static_cast<std::int64_t>(last ? last->start + last->factor * kCanvas / 2 : t / 2);
        };
        const auto around = [&](std::int64_t point, std::uint64_t factor) {
            return clamp_start(point - static_cast<std::int64_t>(factor * kCanvas / 2), factor);
        };
        Kind kind = Kind::Zoom;
        std::uint64_t factor = factor_now;
        std::uint64_t start = 0;
        switch (n % 8) {
            case 0:
                if (whole_run_) {
                    kind = Kind::WholeRun;
                    factor = whole;
                    start = 0;
                } else {
                    kind = Kind::LiveEdge;
                    factor = std::max<std::uint64_t>(1, whole / 64);
                    start = clamp_start(static_cast<std::int64_t>(t), factor);
                }
                break;
            case 1:  // zoom in around the marker
                factor = std::max<std::uint64_t>(1, factor_now / 16);
                start = around(static_cast<std::int64_t>(marker_fs_ ? marker_fs_ : t / 2), factor);
                break;
            case 2:  // scroll right by a tile
            case 4:  // and back
                kind = Kind::Scroll;
                start = clamp_start(static_cast<std::int64_t>(last->start) +
                                        (n % 8 == 2 ? 1 : -1) * static_cast<std::int64_t>(factor * kTileBins),
                                    factor);
                break;
            case 3:  // zoom in around the view's centre
                factor = std::max<std::uint64_t>(1, factor_now / 8);
                start = around(centre(), factor);
                break;
            case 5:  // the live edge at this zoom
                kind = Kind::LiveEdge;
                start = clamp_start(static_cast<std::int64_t>(t), factor);
                break;
            case 6:  // zoom out around the view's centre
                factor = factor_now * 4;
                start = around(centre(), factor);
                break;
            case 7:  // the live edge at one step per bin
                kind = Kind::LiveEdge;
                factor = kStepFs;
                start = clamp_start(static_cast<std::int64_t>(t), factor);
                break;
        }
        // A view the client cannot tell apart from one still waiting (or from
        // the picture it has) moves by a tile, or, at the run's start, zooms.
        for (int tries = 0; key_taken(factor, first_tile_of(start, factor)); ++tries) {
            const std::uint64_t span = factor * kTileBins;
            if (tries < 2 && start >= span)
                start -= span;
            else if (tries < 4 && start + span + factor * kCanvas <= t)
                start += span;
            else
                factor += 1;
        }
        views_.push_back(View{kind, start, factor, first_tile_of(start, factor), Clock::now(), events_, {}});
        waiting_.push_back(views_.size() - 1);
        send(section_request(start, factor));
    }

    void next_marker() {
        // Fractions 1/6 .. 5/6 of the run in turn, on a step.
        const std::uint64_t k = markers_++ % 5 + 1;
        marker_fs_ = simulation_fs_ / 6 * k / kStepFs * kStepFs;
        send(fmt::format(R"({{"kind":"setMarkerTime","time":{{"physical":"{}","delta":"0"}}}})", marker_fs_));
    }

    void sample() {
        const std::uint64_t rss = status_bytes(processes_.server_pid(), "VmRSS:");
        peak_rss_ = std::max(peak_rss_, rss);
        if (rss != 0) note_excess(rss);
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        if (rss == 0 || quarrow::testing::process_gone(processes_.server_pid()))
            return abort("the server has ended:\n" + processes_.server_log_tail());
        if (static_cast<double>(rss) > rss_limit_)
            abort(fmt::format("the server's RSS passed {:.1f} GB", rss_limit_ / 1e9));
        if (++ticks_ % (kRowPeriod / kRssPeriod) == 0 || aborted_) {
            rows_.push_back(Row{seconds, simulation_fs_, events_, rss});
            print_row(rows_.back());
        }
    }

    void abort(std::string why) {
        if (aborted_) return;
        aborted_ = true;
        abort_reason_ = std::move(why);
        stop();
    }
    // The soak's end: no more views; answers on their way are waited for.
    void finish_views() {
        finishing_ = true;
        view_timer_.cancel();
        marker_timer_.cancel();
        row_timer_.cancel();
        if (rows_.empty() ||
            Clock::now() - start_ > std::chrono::duration<double>(rows_.back().seconds + 0.5))
            sample_now();
        if (waiting_.empty() && answered_by_next_tiles_.empty()) return stop();
        end_timer_.expires_after(kDrainLimit);
        end_timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec) stop();
        });
    }
    void note_excess(std::uint64_t rss) {
        worst_excess_ =
            std::max(worst_excess_, static_cast<double>(rss) - 2.0 * static_cast<double>(events_));
    }
    void sample_now() {
        const std::uint64_t rss = status_bytes(processes_.server_pid(), "VmRSS:");
        peak_rss_ = std::max(peak_rss_, rss);
        if (rss != 0) note_excess(rss);
        rows_.push_back(
            Row{std::chrono::duration<double>(Clock::now() - start_).count(), simulation_fs_, events_, rss});
        print_row(rows_.back());
    }
    void stop() {
        if (closing_) return;
        closing_ = true;
        finishing_ = true;
        view_timer_.cancel();
        marker_timer_.cancel();
        row_timer_.cancel();
        end_timer_.cancel();
        boost::system::error_code ignored;
        ws_->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        ws_->next_layer().close(ignored);
    }
    void fail(const std::string& why) { abort("the waveform connection failed: " + why); }

    static void print_row(const Row& r) {
        const double mib = static_cast<double>(r.rss) / (1 << 20);
        std::printf("%8.1f s %10.3f ms %12.1f M %10.1f MiB %8.2f B/ev %+10.1f MiB\n", r.seconds,
                    static_cast<double>(r.simulation_fs) / 1e12, static_cast<double>(r.events) / 1e6, mib,
                    r.events ? static_cast<double>(r.rss) / static_cast<double>(r.events) : 0.0,
                    (static_cast<double>(r.rss) - 2.0 * static_cast<double>(r.events)) / (1 << 20));
        std::fflush(stdout);
    }

    Processes& processes_;
    std::chrono::seconds duration_;
    bool whole_run_;
    double rss_limit_;
    asio::io_context io_;
    std::unique_ptr<beast::websocket::stream<tcp::socket>> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::string> outbox_;
    asio::steady_timer view_timer_, marker_timer_, row_timer_, end_timer_;
    Clock::time_point start_;

    std::uint64_t simulation_fs_ = 0;
    std::map<std::uint64_t, std::uint64_t> stored_;  // (signal << 32 | element) -> count
    std::uint64_t events_ = 0;
    std::uint64_t marker_fs_ = 0;
    std::uint64_t markers_ = 0;
    std::vector<View> views_;
    std::deque<std::size_t> waiting_;
    std::vector<std::size_t> answered_by_next_tiles_;
    std::pair<std::uint64_t, std::uint64_t> drawn_{0, 0};
    std::vector<Row> rows_;
    std::uint64_t ticks_ = 0;
    std::uint64_t peak_rss_ = 0;
    double worst_excess_ = -1e300;
    std::uint64_t messages_ = 0;
    std::uint64_t bytes_ = 0;
    bool finishing_ = false;
    bool closing_ = false;
    bool aborted_ = false;
    std::string abort_reason_;
};

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void BM_LiveSoak(benchmark::State& state) {
    const auto seconds = std::chrono::seconds(env_u64("LIVE_SOAK_SECONDS", 180));
    const std::uint64_t pace = env_u64("LIVE_SOAK_STEPS_PER_SECOND", 392'000);
    const bool whole_run = env_u64("LIVE_SOAK_WHOLE_RUN", 1) != 0;
    const double limit = env_double("LIVE_SOAK_RSS_LIMIT_GB", 14.0) * 1e9;
    for (auto _ : state) {
        const std::string load_start = loadavg();
        std::printf("load at start: %s\n", load_start.c_str());
        std::printf("%10s %13s %14s %14s %13s %14s\n", "time", "sim. time", "events", "RSS", "RSS/events",
                    "RSS-2B*events");
        Processes processes(pace);
        Soak soak(processes, seconds, whole_run, limit);
        soak.run();
        const std::uint64_t sent = processes.events_sent();
        const std::string load_end = loadavg();
        std::printf("load at end: %s\n", load_end.c_str());
        if (soak.aborted()) std::printf("SOAK ENDED EARLY: %s\n", soak.abort_reason().c_str());

        const auto& rows = soak.rows();
        const Row last = rows.empty() ? Row{0, 0, 0, 0} : rows.back();
        // Bytes per event once the history dwarfs the server's own memory.
        const std::uint64_t settled = std::min<std::uint64_t>(kBandEvents, last.events / 2);
        double worst_per_event = 0;

        for (const Row& r : rows) {
            if (r.events >= settled && r.events > 0)
                worst_per_event =
                    std::max(worst_per_event, static_cast<double>(r.rss) / static_cast<double>(r.events));
        }

        std::array<std::vector<double>, 4> ms;
        std::array<int, 4> superseded{};
        std::map<std::uint64_t, std::vector<double>> whole_by_band;
        int unanswered = 0;
        for (const View& v : soak.views()) {
            const auto k = static_cast<std::size_t>(v.kind);
            if (!v.ms) {
                ++unanswered;
                continue;
            }
            ms[k].push_back(*v.ms);
            superseded[k] += v.superseded;
            if (v.kind == Kind::WholeRun) whole_by_band[v.events_at_send / kBandEvents].push_back(*v.ms);
        }
        std::printf("whole-run latency by history (events stored when asked):\n");
        for (const auto& [band, list] : whole_by_band) {
            std::printf("  %5llu-%5llu M events: %3zu views, p50 %8.1f ms, max %8.1f ms\n",
                        static_cast<unsigned long long>(band * kBandEvents / 1'000'000),
                        static_cast<unsigned long long>((band + 1) * kBandEvents / 1'000'000), list.size(),
                        quantile(list, 0.5), quantile(list, 1.0));
        }
        for (std::size_t k = 0; k < 4; ++k) {
            std::printf("%-10s %4zu views (%d superseded): p50 %8.1f ms, p99 %8.1f ms, max %8.1f ms\n",
                        kKindNames[k], ms[k].size(), superseded[k], quantile(ms[k], 0.5),
                        quantile(ms[k], 0.99), quantile(ms[k], 1.0));
            state.counters[fmt::format("{}_p50_ms", kKindNames[k])] = quantile(ms[k], 0.5);
            state.counters[fmt::format("{}_p99_ms", kKindNames[k])] = quantile(ms[k], 0.99);
            state.counters[fmt::format("{}_max_ms", kKindNames[k])] = quantile(ms[k], 1.0);
        }
        const double run_s = last.seconds > 0 ? last.seconds : 1;
        state.counters["events_per_s"] = static_cast<double>(last.events) / run_s;
        state.counters["events_stored"] = static_cast<double>(last.events);
        state.counters["events_sent"] = static_cast<double>(sent);
        state.counters["worst_bytes_per_event"] = worst_per_event;
        // The server keeps decoded events within an eighth of physical memory:
        // RSS should stay within 2 bytes per event, that budget and 512 MiB.
        const auto budget =
            static_cast<double>(quarrow::simulation::layer_tree::DecodeBudget::global().capacity());
        const double worst_excess = soak.worst_excess() / (1 << 20);
        state.counters["worst_rss_minus_2b_per_event_mib"] = worst_excess;
        state.counters["headroom_to_budget_plus_512_mib"] = budget / (1 << 20) + 512.0 - worst_excess;
        state.counters["peak_rss_mib"] = static_cast<double>(soak.peak_rss()) / (1 << 20);
        state.counters["unanswered_views"] = unanswered;
        state.counters["load1_start"] = load1(load_start);
        state.counters["load1_end"] = load1(load_end);
        state.counters["aborted"] = soak.aborted();
        std::printf(
            "events stored %.1f M in %.1f s: %.2f M events/s (the peer sent %.1f M); %llu messages, %.1f MiB "
            "read\n",
            static_cast<double>(last.events) / 1e6, run_s, static_cast<double>(last.events) / run_s / 1e6,
            static_cast<double>(sent) / 1e6, static_cast<unsigned long long>(soak.messages()),
            static_cast<double>(soak.bytes_received()) / (1 << 20));
        if (soak.aborted()) state.SetLabel("ended early: " + soak.abort_reason().substr(0, 60));
        std::fflush(stdout);
    }
}
BENCHMARK(BM_LiveSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
