// Export of log events and spans to an OpenTelemetry collector over OTLP/gRPC.
//
// `install` replaces the console with an OTLP log sink: every event that passes
// the filter is queued as a log record and sent in batches by an exporter
// thread; spans go the same way on a second thread. Emitting never waits for
// the network: each queue is bounded and drops its oldest entries when full.
// `shutdown` gives the queues a bounded time to drain before the process ends.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "telemetry/log.hpp"

namespace quarrow::telemetry::otlp {

inline constexpr std::string_view kServiceName = "quarrow";
inline constexpr std::string_view kServiceVersion = "0.1.0";
// The target of the exporter's own notices (dropped records).
inline constexpr std::string_view kTarget = "quarrow::telemetry::otlp";

// Looks up an environment variable; nullopt when unset. Tests pass their own.
using Env = std::function<std::optional<std::string>(std::string_view name)>;
Env process_env();

// Whether text is well-formed UTF-8 (the OTLP switch takes only valid text).
bool valid_utf8(std::string_view text) noexcept;

enum class Signal { Logs, Traces };

// Where and how one exporter sends, from the OTEL_EXPORTER_OTLP_* variables.
struct ExporterConfig {
    std::string endpoint;                                      // as configured, for messages
    std::string target;                                        // gRPC target, host:port
    bool secure = false;                                       // TLS
    std::string root_certificates;                             // PEM; empty for the system's roots
    std::vector<std::pair<std::string, std::string>> headers;  // gRPC metadata
    std::chrono::milliseconds timeout{10000};                  // per export call
    bool gzip = false;
};

// Reads OTEL_EXPORTER_OTLP_{ENDPOINT,HEADERS,TIMEOUT,INSECURE,CERTIFICATE,COMPRESSION}
// and their per-signal forms (OTEL_EXPORTER_OTLP_LOGS_ENDPOINT, ..._TRACES_...),
// which take precedence. Empty values count as unset. Malformed values are errors.
Result<ExporterConfig> exporter_config(Signal signal, const Env& env);

// Queue and batch sizes of one pipeline, from OTEL_BSP_* (spans) or OTEL_BLRP_*
// (logs); values that do not parse are ignored.
struct BatchConfig {
    std::size_t max_queue_size = 2048;
    std::size_t max_export_batch_size = 512;
    std::chrono::milliseconds schedule_delay{1000};
};
BatchConfig batch_config(Signal signal, const Env& env);

struct Attribute {
    std::string key;
    std::string value;
    friend bool operator==(const Attribute&, const Attribute&) = default;
};

// OTEL_RESOURCE_ATTRIBUTES, then `service.name` and `service.version` on top.
std::vector<Attribute> resource_attributes(const Env& env);

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

struct LogData {
    log::Level level = log::Level::Info;
    std::string target;
    std::string message;
    std::vector<Attribute> fields;
    std::chrono::system_clock::time_point time;
    std::chrono::system_clock::time_point observed_time;
    std::optional<std::pair<TraceId, SpanId>> span;  // the span open on the emitting thread
};

struct SpanEvent {
    std::string name;
    std::chrono::system_clock::time_point time;
    std::vector<Attribute> attributes;
};

struct SpanData {
    TraceId trace_id{};
    SpanId span_id{};
    std::optional<SpanId> parent_span_id;
    std::string name;
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    std::vector<Attribute> attributes;
    std::vector<SpanEvent> events;
    std::uint32_t dropped_events = 0;
    std::optional<std::string> error;  // status ERROR with this message
};

using Deadline = std::chrono::steady_clock::time_point;

// The outcome of one export call. `retry` tells a transient failure (the batch may be sent again).
struct ExportOutcome {
    bool ok = true;
    bool retry = false;
    std::string error;
};

// Sends one batch; called only from the pipeline's own thread.
template <typename T>
class Exporter {
public:
    virtual ~Exporter() = default;
    using Outcome = ExportOutcome;
    virtual Outcome send(const std::vector<T>& batch, Deadline deadline) = 0;
    // Ends the call in flight, if any, and makes every later call fail at once.
    virtual void cancel() = 0;
};

// The OTLP/gRPC exporters. Building one fails only on configuration it cannot use.
Result<std::unique_ptr<Exporter<LogData>>> make_log_exporter(const ExporterConfig& config,
                                                             std::vector<Attribute> resource);
Result<std::unique_ptr<Exporter<SpanData>>> make_span_exporter(const ExporterConfig& config,
                                                               std::vector<Attribute> resource);

struct PipelineStats {
    std::uint64_t exported = 0;      // records the collector accepted
    std::uint64_t dropped = 0;       // oldest records pushed out of a full queue
    std::uint64_t failed = 0;        // records of batches given up on
    std::uint64_t failed_calls = 0;  // export calls that failed
};

// A bounded queue drained by a thread of its own, which sends a batch when
// `max_export_batch_size` records wait or `schedule_delay` has passed.
template <typename T>
class BatchPipeline {
public:
    // `on_dropped` is called on the pipeline's thread, outside its lock, with
    // the number of records dropped since the last call.
    BatchPipeline(std::unique_ptr<Exporter<T>> exporter, BatchConfig config,
                  std::function<void(std::uint64_t)> on_dropped = {});
    ~BatchPipeline();  // shutdown without waiting, then joins
    BatchPipeline(const BatchPipeline&) = delete;
    BatchPipeline& operator=(const BatchPipeline&) = delete;

    // Never waits for the network; drops the oldest record when the queue is full.
    void push(T item);
    // A record about the pipeline itself (such as a drop count): sent with the next
    // batch, ahead of the queue and outside its bound, so that it pushes nothing out.
    void push_notice(T item);
    // Sends everything queued; true when the queue was emptied before the deadline.
    bool flush(Deadline deadline);
    // As flush, then stops the thread; a call still in flight at the deadline is
    // cancelled. True when the thread has ended (it is joined then).
    bool shutdown(Deadline deadline);

    PipelineStats stats() const;
    std::size_t queued() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

extern template class BatchPipeline<LogData>;
extern template class BatchPipeline<SpanData>;

// A log sink that turns each record into an OTLP log record. While a Span is
// open on the emitting thread, the record also becomes an event of that span.
std::unique_ptr<log::Sink> make_log_sink(std::shared_ptr<BatchPipeline<LogData>> logs);

// Converts one log event into the exporter's record (used by the sink and tests).
LogData to_log_data(const log::Record& record);

// Builds both exporters and pipelines from the environment, adds `directive`
// (the value of the OTLP switch) to the filter when it parses as one directive,
// and installs the filter with the OTLP log sink as the only sink. gRPC's own
// diagnostics are routed into the log instead of standard error.
// Errors: "failed to create span exporter" / "failed to create log exporter",
// each over the cause; nothing is installed then.
Result<void> install(log::Filter filter, std::string_view directive, const Env& env = process_env());

// Sends what both queues hold and stops the exporter threads, within `budget`
// in all. Does nothing when `install` has not succeeded; later calls do nothing.
void shutdown(std::chrono::milliseconds budget = std::chrono::seconds(1));

// Whether `install` has succeeded in this process.
bool installed() noexcept;

// A span on the calling thread: spans opened while it is open become its
// children, log events emitted meanwhile become its events. It is sent when it
// ends (destruction). Without an installed span pipeline it records nothing.
// Bound to one thread: open and end it on the same thread, without suspending in between.
class Span {
public:
    explicit Span(std::string name, std::vector<Attribute> attributes = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    bool recording() const noexcept { return data_ != nullptr; }
    void add_event(std::string name, std::vector<Attribute> attributes = {});
    void set_error(std::string message);
    // Zero ids when not recording.
    TraceId trace_id() const noexcept;
    SpanId span_id() const noexcept;

    // The innermost open span of this thread, or null.
    static Span* current() noexcept;

private:
    std::unique_ptr<SpanData> data_;
    std::shared_ptr<BatchPipeline<SpanData>> pipeline_;
    Span* parent_ = nullptr;
};

// The span pipeline that new Spans report to (installed by `install`; tests set their own).
void set_span_pipeline(std::shared_ptr<BatchPipeline<SpanData>> spans);

}  // namespace quarrow::telemetry::otlp
