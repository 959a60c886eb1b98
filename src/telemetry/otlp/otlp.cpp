// The OTLP configuration of the log: sink, installation, spans and the exit flush.
#include "telemetry/otlp/otlp.hpp"

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include <grpc/support/log.h>

namespace quarrow::telemetry::otlp {

namespace {

thread_local Span* t_current_span = nullptr;

std::mutex g_span_mutex;
std::shared_ptr<BatchPipeline<SpanData>> g_span_pipeline;

std::shared_ptr<BatchPipeline<SpanData>> span_pipeline() {
    std::lock_guard lock(g_span_mutex);
    return g_span_pipeline;
}

// The pipelines of the installation in effect. Never freed: log sinks and
// exporter threads may still reach them while the process ends.
struct Installation {
    std::shared_ptr<BatchPipeline<LogData>> logs;
    std::shared_ptr<BatchPipeline<SpanData>> spans;
};
std::mutex g_install_mutex;
Installation* g_installation = nullptr;  // guarded by g_install_mutex
// Every installation ever made, kept reachable (a replaced one is still in use
// by the log state it was installed with).
std::vector<Installation*>* g_all_installations =
    new std::vector<Installation*>;  // guarded by g_install_mutex

class OtlpLogSink final : public log::Sink {
public:
    explicit OtlpLogSink(std::shared_ptr<BatchPipeline<LogData>> logs) : logs_(std::move(logs)) {}

    void write(const log::Record& record) override {
        LogData data = to_log_data(record);
        if (Span* span = Span::current(); span && span->recording()) {
            data.span = std::make_pair(span->trace_id(), span->span_id());
            std::vector<Attribute> attributes;
            attributes.reserve(data.fields.size() + 2);
            attributes.push_back(Attribute{"level", std::string(log::level_name(record.level))});
            attributes.push_back(Attribute{"target", data.target});
            attributes.insert(attributes.end(), data.fields.begin(), data.fields.end());
            span->add_event(data.message, std::move(attributes));
        }
        logs_->push(std::move(data));
    }

    void flush() override { logs_->flush(std::chrono::steady_clock::now() + std::chrono::seconds(1)); }

private:
    std::shared_ptr<BatchPipeline<LogData>> logs_;
};

// gRPC's own diagnostics go into the log rather than standard error.
void forward_grpc_log(gpr_log_func_args* args) {
    log::Level level = log::Level::Error;
    if (args->severity == GPR_LOG_SEVERITY_INFO) level = log::Level::Info;
    if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = log::Level::Debug;
    constexpr std::string_view target = "grpc";
    if (!log::enabled(level, target)) return;
    log::emit(level, target, args->message ? args->message : "",
              {log::f("file", args->file ? args->file : ""), log::f("line", args->line)});
}

LogData notice(std::string_view message, std::uint64_t count) {
    LogData data;
    data.level = log::Level::Warn;
    data.target = std::string(kTarget);
    data.message = std::string(message);
    data.fields.push_back(Attribute{"count", std::to_string(count)});
    data.time = data.observed_time = std::chrono::system_clock::now();
    return data;
}

template <std::size_t N>
std::array<std::uint8_t, N> random_id() {
    thread_local std::mt19937_64 engine([] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(),
                           static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id()))};
        return std::mt19937_64(seed);
    }());
    std::array<std::uint8_t, N> id{};
    do {
        for (std::size_t i = 0; i < N; i += 8) {
            auto word = engine();
            for (std::size_t k = 0; k < 8 && i + k < N; ++k)
                id[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
        }
    } while (id == std::array<std::uint8_t, N>{});  // an all-zero id is invalid
    return id;
}

}  // namespace

LogData to_log_data(const log::Record& record) {
    LogData data;
    data.level = record.level;
    data.target = std::string(record.target);
    data.message = std::string(record.message);
    data.fields.reserve(record.fields.size());
    for (const auto& f : record.fields) data.fields.push_back(Attribute{std::string(f.name), f.value});
    data.time = record.time;
    data.observed_time = std::chrono::system_clock::now();
    return data;
}

std::unique_ptr<log::Sink> make_log_sink(std::shared_ptr<BatchPipeline<LogData>> logs) {
    return std::make_unique<OtlpLogSink>(std::move(logs));
}

void set_span_pipeline(std::shared_ptr<BatchPipeline<SpanData>> spans) {
    std::lock_guard lock(g_span_mutex);
    g_span_pipeline = std::move(spans);
}

Result<void> install(log::Filter filter, std::string_view directive, const Env& env) {
    // A value that is no directive still switches the export on; it just adds nothing.
    filter.add_single_directive(directive);

    auto resource = resource_attributes(env);

    auto span_config = exporter_config(Signal::Traces, env);
    if (!span_config) return std::move(span_config).error().context("failed to create span exporter");
    auto span_exporter = make_span_exporter(*span_config, resource);
    if (!span_exporter) return std::move(span_exporter).error().context("failed to create span exporter");

    auto log_config = exporter_config(Signal::Logs, env);
    if (!log_config) return std::move(log_config).error().context("failed to create log exporter");
    auto log_exporter = make_log_exporter(*log_config, resource);
    if (!log_exporter) return std::move(log_exporter).error().context("failed to create log exporter");

    auto* installation = new Installation;
    // Drops are reported where they can be seen: as log records of the export itself.
    // (The weak pointer is set before anything is pushed, so before any drop.)
    auto logs_weak = std::make_shared<std::weak_ptr<BatchPipeline<LogData>>>();
    auto report_drops = [logs_weak](std::string_view message) {
        return [logs_weak, message](std::uint64_t count) {
            if (!log::enabled(log::Level::Warn, kTarget)) return;
            if (auto logs = logs_weak->lock()) logs->push_notice(notice(message, count));
        };
    };
    installation->logs =
        std::make_shared<BatchPipeline<LogData>>(std::move(*log_exporter), batch_config(Signal::Logs, env),
                                                 report_drops("log records dropped: export queue full"));
    *logs_weak = installation->logs;
    installation->spans = std::make_shared<BatchPipeline<SpanData>>(
        std::move(*span_exporter), batch_config(Signal::Traces, env),
        report_drops("spans dropped: export queue full"));

    Installation* previous;
    {
        std::lock_guard lock(g_install_mutex);
        previous = std::exchange(g_installation, installation);
        g_all_installations->push_back(installation);
    }
    set_span_pipeline(installation->spans);
    std::vector<std::unique_ptr<log::Sink>> sinks;
    sinks.push_back(make_log_sink(installation->logs));
    log::install(std::move(filter), std::move(sinks));
    gpr_set_log_function(forward_grpc_log);

    // A replaced installation (tests) stops sending; its records are not waited for.
    if (previous) {
        auto now = std::chrono::steady_clock::now();
        previous->spans->shutdown(now);
        previous->logs->shutdown(now);
    }
    return {};
}

bool installed() noexcept {
    std::lock_guard lock(g_install_mutex);
    return g_installation != nullptr;
}

void shutdown(std::chrono::milliseconds budget) {
    Installation* installation;
    {
        std::lock_guard lock(g_install_mutex);
        installation = std::exchange(g_installation, nullptr);
    }
    if (!installation) return;
    {
        std::lock_guard lock(g_span_mutex);
        if (g_span_pipeline == installation->spans) g_span_pipeline.reset();
    }
    // Both queues drain at once; the last 100 ms are left for cancelling calls still in flight.
    auto start = std::chrono::steady_clock::now();
    auto flush_deadline = start + std::max(budget - std::chrono::milliseconds(100), budget / 2);
    std::thread spans([&] { installation->spans->shutdown(flush_deadline); });
    installation->logs->shutdown(flush_deadline);
    spans.join();
    // `installation` stays allocated: sinks of the installed log still point into it.
}

// ---------------------------------------------------------------------------

Span::Span(std::string name, std::vector<Attribute> attributes) {
    auto pipeline = span_pipeline();
    if (!pipeline) return;
    pipeline_ = std::move(pipeline);
    data_ = std::make_unique<SpanData>();
    data_->name = std::move(name);
    data_->attributes = std::move(attributes);
    data_->start = std::chrono::system_clock::now();
    parent_ = t_current_span;
    if (parent_ && parent_->data_) {
        data_->trace_id = parent_->data_->trace_id;
        data_->parent_span_id = parent_->data_->span_id;
    } else {
        data_->trace_id = random_id<16>();
    }
    data_->span_id = random_id<8>();
    t_current_span = this;
}

Span::~Span() {
    if (!data_) return;
    if (t_current_span == this) t_current_span = parent_;
    data_->end = std::chrono::system_clock::now();
    pipeline_->push(std::move(*data_));
}

void Span::add_event(std::string name, std::vector<Attribute> attributes) {
    if (!data_) return;
    // A span that lives long and logs much would otherwise grow without limit.
    constexpr std::size_t kMaxEvents = 128;
    if (data_->events.size() >= kMaxEvents) {
        ++data_->dropped_events;
        return;
    }
    data_->events.push_back(
        SpanEvent{std::move(name), std::chrono::system_clock::now(), std::move(attributes)});
}

void Span::set_error(std::string message) {
    if (data_) data_->error = std::move(message);
}

TraceId Span::trace_id() const noexcept { return data_ ? data_->trace_id : TraceId{}; }
SpanId Span::span_id() const noexcept { return data_ ? data_->span_id : SpanId{}; }

Span* Span::current() noexcept { return t_current_span; }

}  // namespace quarrow::telemetry::otlp
