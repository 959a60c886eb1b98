// A small OTLP collector on a loopback port that keeps what it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "telemetry/otlp/otlp.hpp"

namespace quarrow::telemetry::otlp::testing {

namespace logs_service = opentelemetry::proto::collector::logs::v1;
namespace trace_service = opentelemetry::proto::collector::trace::v1;

// Settings for one TestCollector. The constructor copies them into behaviour_, so changing the
// caller's object afterwards has no effect.
struct CollectorBehaviour {
    std::chrono::milliseconds delay{0};  // before answering each call
    // The count is shared by the logs and trace services and is decremented under the mutex. With
    // 2, the first two calls of either kind fail and the third succeeds. Failing calls still raise
    // calls() and replace the recorded metadata.
    int fail_first = 0;                  // answer UNAVAILABLE to this many calls first
    std::string tls_key{};               // PEM; with tls_cert, the collector speaks TLS only
    std::string tls_cert{};
};

// Runs a gRPC server that accepts OTLP log and trace exports and stores each accepted request
// whole. Tests block on wait_for_logs or wait_for_spans until enough records have arrived, then
// inspect copies of what was stored.
class TestCollector {
public:
    using Behaviour = CollectorBehaviour;

    // The two service objects only keep the back pointer here and use the collector only once a
    // call arrives, which cannot happen before BuildAndStart below.
    explicit TestCollector(Behaviour behaviour = {}) : logs_(this), traces_(this), behaviour_(behaviour) {
        grpc::ServerBuilder builder;
        // Plain text by default. A non-empty tls_cert switches to TLS, with this key and
        // certificate as the only pair.
        std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
        if (!behaviour.tls_cert.empty()) {
            grpc::SslServerCredentialsOptions options;
            options.pem_key_cert_pairs.push_back({behaviour.tls_key, behaviour.tls_cert});
            credentials = grpc::SslServerCredentials(options);
        }
        // Port 0 lets the system pick a free port. gRPC writes the chosen number into port_ when
        // the server starts, so port() and endpoint() mean something only after the constructor.
        builder.AddListeningPort("127.0.0.1:0", credentials, &port_);
        builder.RegisterService(&logs_);
        builder.RegisterService(&traces_);
        server_ = builder.BuildAndStart();
    }
    // Shutting down here, before any member is destroyed, lets in-flight handlers finish using the
    // mutex, vectors and condition variable first.
    ~TestCollector() { stop(); }

    // Can be called more than once: after the first call server_ is null and later calls do
    // nothing.
    void stop() {
        if (server_) {
            {
                std::lock_guard lock(mutex_);
                // Setting the flag under the mutex before notifying lets a handler that is
                // sleeping out its configured delay see it and return at once, instead of holding
                // up shutdown.
                stopping_ = true;
            }
            changed_.notify_all();
            // gRPC cancels calls still running after the 200 ms deadline, and Wait then blocks
            // until every handler has returned.
            server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
            server_->Wait();
            server_.reset();
        }
    }

    int port() const { return port_; }
    // The scheme follows the same tls_cert test as the constructor. A TLS collector's endpoint
    // starts with https and ends with the chosen port number.
    std::string endpoint() const {
        return (behaviour_.tls_cert.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") +
               std::to_string(port_);
    }

    // Waits until `n` log records (or spans) have arrived; false on time-out.
    bool wait_for_logs(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        // The predicate is rechecked on every notification, including the ones sent after failed
        // calls. A wake-up that does not raise the count goes back to waiting until the time-out.
        return changed_.wait_for(lock, timeout, [&] { return count_logs_locked() >= n; });
    }
    bool wait_for_spans(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_spans_locked() >= n; });
    }

    // Returns copies taken under the lock, so the caller can inspect them while more calls arrive.
    std::vector<logs_service::ExportLogsServiceRequest> log_requests() const {
        std::lock_guard lock(mutex_);
        return log_requests_;
    }
    std::vector<trace_service::ExportTraceServiceRequest> trace_requests() const {
        std::lock_guard lock(mutex_);
        return trace_requests_;
    }
    // Holds only the metadata of the most recent call, successful or not, because arrive clears
    // the map each time.
    std::multimap<std::string, std::string> last_metadata() const {
        std::lock_guard lock(mutex_);
        return metadata_;
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // Counts records, not requests. A request with two resource entries, each holding one scope of
    // three records, counts as 6. The caller must hold mutex_.
    std::size_t count_logs_locked() const {
        std::size_t n = 0;
        for (const auto& r : log_requests_)
            for (const auto& rl : r.resource_logs())
                for (const auto& sl : rl.scope_logs()) n += static_cast<std::size_t>(sl.log_records_size());
        return n;
    }
    std::size_t count_spans_locked() const {
        std::size_t n = 0;
        for (const auto& r : trace_requests_)
            for (const auto& rs : r.resource_spans())
                for (const auto& ss : rs.scope_spans()) n += static_cast<std::size_t>(ss.spans_size());
        return n;
    }

    // Delays, fails or keeps one call; the caller stores the request when it returns OK.
    grpc::Status arrive(grpc::ServerContext* context) {
        // The lock is held for the whole function. wait_for below releases it while sleeping, so
        // other calls and readers can proceed.
        std::unique_lock lock(mutex_);
        ++calls_;
        metadata_.clear();
        for (const auto& [k, v] : context->client_metadata())
            metadata_.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
        // stopping_ wakes this wait through changed_. A client cancellation is noticed only when
        // some other notification arrives or the delay ends and the predicate is checked again.
        if (behaviour_.delay.count() > 0) {
            changed_.wait_for(lock, behaviour_.delay, [&] { return stopping_ || context->IsCancelled(); });
        }
        // The delay comes before the failure, so a delayed failing call still takes the full
        // delay.
        if (behaviour_.fail_first > 0) {
            --behaviour_.fail_first;
            return grpc::Status(grpc::StatusCode::UNAVAILABLE, "not yet");
        }
        return grpc::Status::OK;
    }

    // Adapts the generated logs service to the collector: every call goes through arrive, and only
    // an OK status keeps the request.
    struct Logs final : logs_service::LogsService::Service {
        explicit Logs(TestCollector* c) : c(c) {}
        grpc::Status Export(grpc::ServerContext* context,
                            const logs_service::ExportLogsServiceRequest* request,
                            logs_service::ExportLogsServiceResponse*) override {
            auto status = c->arrive(context);
            // arrive has released the lock by now, so it is taken again to append. A request
            // answered with UNAVAILABLE is not stored.
            if (status.ok()) {
                std::lock_guard lock(c->mutex_);
                c->log_requests_.push_back(*request);
            }
            // Notifying after every call, stored or not, lets wait_for_logs recheck its count.
            c->changed_.notify_all();
            return status;
        }
        TestCollector* c;
    };
    // Same flow as Logs, for trace exports; it feeds trace_requests_ and wait_for_spans.
    struct Traces final : trace_service::TraceService::Service {
        explicit Traces(TestCollector* c) : c(c) {}
        grpc::Status Export(grpc::ServerContext* context,
                            const trace_service::ExportTraceServiceRequest* request,
                            trace_service::ExportTraceServiceResponse*) override {
            auto status = c->arrive(context);
            if (status.ok()) {
                std::lock_guard lock(c->mutex_);
                c->trace_requests_.push_back(*request);
            }
            c->changed_.notify_all();
            return status;
        }
        TestCollector* c;
    };

    // Registered with server_ by address. stop() in the destructor ends the server before these
    // members go away.
    Logs logs_;
    Traces traces_;
    Behaviour behaviour_;
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    int calls_ = 0;
    std::vector<logs_service::ExportLogsServiceRequest> log_requests_;
    std::vector<trace_service::ExportTraceServiceRequest> trace_requests_;
    std::multimap<std::string, std::string> metadata_;
};

// An environment made of a fixed table.
inline Env env_of(std::map<std::string, std::string> vars) {
    // The map is moved into the lambda, so the returned lookup owns its table. A name that is not
    // in it yields nullopt, and a name mapped to an empty value returns an empty string.
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace quarrow::telemetry::otlp::testing
