// The OTLP/gRPC exporters: our records turned into OTLP requests and sent
// with the collector services' Export calls.
#include <mutex>
#include <unordered_map>

#include <grpcpp/grpcpp.h>

#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "telemetry/otlp/otlp.hpp"

namespace quarrow::telemetry::otlp {

namespace {

namespace common = opentelemetry::proto::common::v1;
namespace resource_pb = opentelemetry::proto::resource::v1;
namespace logs_pb = opentelemetry::proto::logs::v1;
namespace trace_pb = opentelemetry::proto::trace::v1;
namespace logs_service = opentelemetry::proto::collector::logs::v1;
namespace trace_service = opentelemetry::proto::collector::trace::v1;

// Times before the epoch are clamped to 0, since the OTLP fields are unsigned.
std::uint64_t unix_nanos(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

template <std::size_t N>
std::string bytes(const std::array<std::uint8_t, N>& id) {
    // Copies the raw id bytes into a string, the form protobuf bytes fields take.
    return std::string(reinterpret_cast<const char*>(id.data()), N);
}

// Every attribute value is sent as an OTLP string value, in input order.
void set_attributes(google::protobuf::RepeatedPtrField<common::KeyValue>* out,
                    const std::vector<Attribute>& in) {
    out->Reserve(static_cast<int>(in.size()));
    for (const auto& a : in) {
        auto* kv = out->Add();
        kv->set_key(a.key);
        kv->mutable_value()->set_string_value(a.value);
    }
}

// Off, and any value outside the enum, maps to UNSPECIFIED.
logs_pb::SeverityNumber severity_number(log::Level level) {
    switch (level) {
        case log::Level::Trace:
            return logs_pb::SEVERITY_NUMBER_TRACE;
        case log::Level::Debug:
            return logs_pb::SEVERITY_NUMBER_DEBUG;
        case log::Level::Info:
            return logs_pb::SEVERITY_NUMBER_INFO;
        case log::Level::Warn:
            return logs_pb::SEVERITY_NUMBER_WARN;
        case log::Level::Error:
            return logs_pb::SEVERITY_NUMBER_ERROR;
        case log::Level::Off:
            break;
    }
    return logs_pb::SEVERITY_NUMBER_UNSPECIFIED;
}

// Status codes after which the same request may succeed later. RESOURCE_EXHAUSTED
// is not among them: it also means "message too large", which no retry cures.
bool retryable(grpc::StatusCode code) {
    // A false result tells the pipeline to drop the batch rather than resend it.
    switch (code) {
        case grpc::StatusCode::DEADLINE_EXCEEDED:
        case grpc::StatusCode::ABORTED:
        case grpc::StatusCode::OUT_OF_RANGE:
        case grpc::StatusCode::UNAVAILABLE:
        case grpc::StatusCode::DATA_LOSS:
            return true;
        default:
            return false;
    }
}

// TLS uses the configured PEM roots; otherwise the channel is plaintext.
std::shared_ptr<grpc::Channel> make_channel(const ExporterConfig& config) {
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    if (config.secure) {
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = config.root_certificates;
        credentials = grpc::SslCredentials(options);
    } else {
        credentials = grpc::InsecureChannelCredentials();
    }
    grpc::ChannelArguments args;
    // A collector that starts late is found within seconds, not minutes.
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 500);
    // Per-call retries are turned off so that each send makes exactly one attempt within its
    // budget.
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);  // the pipeline retries whole batches itself
    // The collector is reached directly; a proxy set for the user's web traffic must not capture it.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    return grpc::CreateCustomChannel(config.target, credentials, args);
}

// What both exporters share: the channel, the per-call settings and cancellation.
class Caller {
public:
    // The channel is built from the constructor argument, and the stubs in both exporters share it
    // through channel().
    explicit Caller(const ExporterConfig& config) : config_(config), channel_(make_channel(config)) {}

    const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

    // Runs one RPC with a fresh context: deadline, headers and compression are set here, and the
    // context is registered so that cancel can abort it.
    template <typename Call>
    ExportOutcome call(Deadline deadline, Call&& rpc) {
        grpc::ClientContext context;
        const auto now = std::chrono::steady_clock::now();
        // The budget is the configured timeout, cut down to what is left before the caller's
        // deadline: a 10 s timeout with a deadline 2 s away gives 2 s, and a deadline already past
        // gives zero.
        auto budget = std::chrono::duration_cast<std::chrono::steady_clock::duration>(config_.timeout);
        if (deadline != Deadline::max()) {
            budget = std::min(budget, std::max(deadline - now, Deadline::duration::zero()));
        }
        // gRPC deadlines are set in system-clock time, so the steady-clock budget is added to the
        // current system time.
        context.set_deadline(std::chrono::system_clock::now() +
                             std::chrono::duration_cast<std::chrono::system_clock::duration>(budget));
        for (const auto& [key, value] : config_.headers) context.AddMetadata(key, value);
        if (config_.gzip) context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
        {
            // cancelled_ is checked and in_flight_ is set under one lock, so a cancel either
            // happens before the call and stops it here, or happens after and reaches the context
            // through TryCancel.
            std::lock_guard lock(mutex_);
            if (cancelled_) return {false, false, "exporter shut down"};
            in_flight_ = &context;
        }
        grpc::Status status = rpc(&context);
        {
            std::lock_guard lock(mutex_);
            // Cleared before the context is destroyed at return, so cancel never touches a dead
            // context.
            in_flight_ = nullptr;
        }
        if (status.ok()) return {};
        // The message carries the gRPC error text and its numeric code.
        return {false, retryable(status.error_code()),
                fmt::format("{} (code {})", status.error_message(), static_cast<int>(status.error_code()))};
    }

    // After this every later call fails at once without being retryable, and a call already
    // running is asked to stop.
    void cancel() {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        if (in_flight_) in_flight_->TryCancel();
    }

private:
    // A copy of the configuration, read on every call for the timeout, headers and compression.
    ExporterConfig config_;
    std::shared_ptr<grpc::Channel> channel_;
    std::mutex mutex_;
    bool cancelled_ = false;
    // Points at the stack context of the call in progress, or null; read and written only under
    // mutex_.
    grpc::ClientContext* in_flight_ = nullptr;
};

// Builds one OTLP logs request per batch: a single resource, one scope per target and one log
// record per entry.
class GrpcLogExporter final : public Exporter<LogData> {
public:
    GrpcLogExporter(const ExporterConfig& config, std::vector<Attribute> resource)
        : caller_(config), stub_(logs_service::LogsService::NewStub(caller_.channel())) {
        set_attributes(resource_.mutable_attributes(), resource);
    }

    // The request is rebuilt from scratch on each call and sent once through the caller; its
    // outcome is returned unchanged.
    Outcome send(const std::vector<LogData>& batch, Deadline deadline) override {
        logs_service::ExportLogsServiceRequest request;
        auto* resource_logs = request.add_resource_logs();
        *resource_logs->mutable_resource() = resource_;
        // One scope per target, in the order the targets first appear.
        std::unordered_map<std::string_view, logs_pb::ScopeLogs*> scopes;
        for (const auto& record : batch) {
            // A null entry means the target is new, so its scope is created and named the first
            // time it appears.
            auto& scope = scopes[record.target];
            if (!scope) {
                scope = resource_logs->add_scope_logs();
                scope->mutable_scope()->set_name(record.target);
            }
            auto* out = scope->add_log_records();
            out->set_time_unix_nano(unix_nanos(record.time));
            // The record's own time and the time it was observed are sent separately.
            out->set_observed_time_unix_nano(unix_nanos(record.observed_time));
            out->set_severity_number(severity_number(record.level));
            out->set_severity_text(std::string(log::level_name(record.level)));
            out->mutable_body()->set_string_value(record.message);
            set_attributes(out->mutable_attributes(), record.fields);
            // Records tied to a span carry its trace and span ids so the backend can link them.
            if (record.span) {
                out->set_trace_id(bytes(record.span->first));
                out->set_span_id(bytes(record.span->second));
                out->set_flags(1);  // sampled
            }
        }
        logs_service::ExportLogsServiceResponse response;
        return caller_.call(deadline, [&](grpc::ClientContext* context) {
            return stub_->Export(context, request, &response);
        });
    }

    void cancel() override { caller_.cancel(); }

private:
    Caller caller_;
    std::unique_ptr<logs_service::LogsService::Stub> stub_;
    resource_pb::Resource resource_;
};

// Builds one OTLP trace request per batch, with all spans under a single scope named kServiceName.
class GrpcSpanExporter final : public Exporter<SpanData> {
public:
    GrpcSpanExporter(const ExporterConfig& config, std::vector<Attribute> resource)
        : caller_(config), stub_(trace_service::TraceService::NewStub(caller_.channel())) {
        set_attributes(resource_.mutable_attributes(), resource);
    }

    Outcome send(const std::vector<SpanData>& batch, Deadline deadline) override {
        trace_service::ExportTraceServiceRequest request;
        auto* resource_spans = request.add_resource_spans();
        *resource_spans->mutable_resource() = resource_;
        auto* scope = resource_spans->add_scope_spans();
        scope->mutable_scope()->set_name(std::string(kServiceName));
        for (const auto& span : batch) {
            auto* out = scope->add_spans();
            out->set_trace_id(bytes(span.trace_id));
            out->set_span_id(bytes(span.span_id));
            // A root span has no parent id, so the field stays unset.
            if (span.parent_span_id) out->set_parent_span_id(bytes(*span.parent_span_id));
            out->set_flags(1);  // sampled
            out->set_name(span.name);
            out->set_kind(trace_pb::Span::SPAN_KIND_INTERNAL);
            out->set_start_time_unix_nano(unix_nanos(span.start));
            out->set_end_time_unix_nano(unix_nanos(span.end));
            set_attributes(out->mutable_attributes(), span.attributes);
            for (const auto& event : span.events) {
                auto* e = out->add_events();
                e->set_time_unix_nano(unix_nanos(event.time));
                e->set_name(event.name);
                set_attributes(e->mutable_attributes(), event.attributes);
            }
            // Events dropped before export are reported as a count.
            out->set_dropped_events_count(span.dropped_events);
            // Only failed spans get a status, with the error text as its message; the others keep
            // the default unset status.
            if (span.error) {
                out->mutable_status()->set_code(trace_pb::Status::STATUS_CODE_ERROR);
                out->mutable_status()->set_message(*span.error);
            }
        }
        trace_service::ExportTraceServiceResponse response;
        return caller_.call(deadline, [&](grpc::ClientContext* context) {
            return stub_->Export(context, request, &response);
        });
    }

    void cancel() override { caller_.cancel(); }

private:
    Caller caller_;
    std::unique_ptr<trace_service::TraceService::Stub> stub_;
    resource_pb::Resource resource_;
};

// The only check is a non-empty target; the channel itself is created by the exporter's
// constructor.
Result<void> check_buildable(const ExporterConfig& config) {
    if (config.target.empty()) return fail("no endpoint");
    return {};
}

}  // namespace

// The exporters are built only through these factories, after check_buildable passes.
Result<std::unique_ptr<Exporter<LogData>>> make_log_exporter(const ExporterConfig& config,
                                                             std::vector<Attribute> resource) {
    if (auto ok = check_buildable(config); !ok) return std::move(ok).error();
    return std::unique_ptr<Exporter<LogData>>(std::make_unique<GrpcLogExporter>(config, std::move(resource)));
}

// The span counterpart of make_log_exporter, with the same check.
Result<std::unique_ptr<Exporter<SpanData>>> make_span_exporter(const ExporterConfig& config,
                                                               std::vector<Attribute> resource) {
    if (auto ok = check_buildable(config); !ok) return std::move(ok).error();
    return std::unique_ptr<Exporter<SpanData>>(
        std::make_unique<GrpcSpanExporter>(config, std::move(resource)));
}

}  // namespace quarrow::telemetry::otlp
