// OTLP export end to end against a test collector: records, spans, failures and the exit flush.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "telemetry/otlp/otlp.hpp"
#include "telemetry/telemetry.hpp"
#include "test_collector.hpp"

namespace quarrow::telemetry::otlp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::env_of;
using testing::TestCollector;

namespace common = opentelemetry::proto::common::v1;
namespace logs_pb = opentelemetry::proto::logs::v1;
namespace trace_pb = opentelemetry::proto::trace::v1;

// Flattens OTLP key/value attributes into a sorted map of string values, so a test can compare a
// whole attribute set with one EXPECT_EQ; a repeated key keeps its last value.
std::map<std::string, std::string> attributes(
    const google::protobuf::RepeatedPtrField<common::KeyValue>& kvs) {
    std::map<std::string, std::string> out;
    for (const auto& kv : kvs) out[kv.key()] = kv.value().string_value();
    return out;
}

// One received log record, together with the scope name and resource attributes of the batch it
// arrived in, so tests can search records without walking the nested request structure.
struct ReceivedLog {
    std::string scope;
    logs_pb::LogRecord record;
    std::map<std::string, std::string> resource;
};

// Walks every request the collector received, in arrival order, down through resource logs and
// scope logs to single records, tagging each record with its scope and resource.
std::vector<ReceivedLog> received_logs(const TestCollector& collector) {
    std::vector<ReceivedLog> out;
    for (const auto& request : collector.log_requests())
        for (const auto& rl : request.resource_logs())
            for (const auto& sl : rl.scope_logs())
                for (const auto& r : sl.log_records())
                    out.push_back(ReceivedLog{sl.scope().name(), r, attributes(rl.resource().attributes())});
    return out;
}

// Gathers every span from every trace request. The optional out-parameters are overwritten for
// each resource and scope, so they end up holding the last ones seen.
std::vector<trace_pb::Span> received_spans(const TestCollector& collector,
                                           std::map<std::string, std::string>* resource = nullptr,
                                           std::string* scope = nullptr) {
    std::vector<trace_pb::Span> out;
    for (const auto& request : collector.trace_requests())
        for (const auto& rs : request.resource_spans()) {
            if (resource) *resource = attributes(rs.resource().attributes());
            for (const auto& ss : rs.scope_spans()) {
                if (scope) *scope = ss.scope().name();
                for (const auto& s : ss.spans()) out.push_back(s);
            }
        }
    return out;
}

// Each test installs its own configuration and shuts it down at the end.
class OtlpInstallTest : public ::testing::Test {
protected:
    // Shuts down first, within one second, so this test's exporter threads stop before the next
    // test installs its own configuration.
    void TearDown() override {
        shutdown(1s);
        // Later tests start from a silent log.
        log::install(log::Filter(), {});
    }

    // Points the exporter at the collector and cuts the log and span batch delays to 50
    // milliseconds, so records leave soon without an explicit flush.
    std::map<std::string, std::string> env_for(const TestCollector& collector) {
        return {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.endpoint()},
                {"OTEL_BLRP_SCHEDULE_DELAY", "50"},
                {"OTEL_BSP_SCHEDULE_DELAY", "50"}};
    }
};

TEST_F(OtlpInstallTest, LogRecordsCarryLevelTargetMessageFieldsAndResource) {
    TestCollector collector;
    auto env = env_for(collector);
    // A header variable that applies to logs only; the end of the test checks that it reached the
    // collector as request metadata.
    env["OTEL_EXPORTER_OTLP_LOGS_HEADERS"] = "x-api-key=secret";
    ::testing::internal::CaptureStderr();
    // The directive raises quarrow::otlp_test and its child targets to DEBUG, while other targets
    // stay at WARN, so only four of the six records below are exported.
    ASSERT_TRUE(install(log::Filter(), "quarrow::otlp_test=debug", env_of(env)).ok());
    EXPECT_TRUE(installed());

    QLOG_ERROR("quarrow::otlp_test", "disk on fire", log::f("error", "no space left"), log::f("bytes", 42));
    QLOG_WARN("quarrow::otlp_test::inner", "careful");
    QLOG_INFO("quarrow::otlp_test", "hello", log::f("client", "ü-1"));
    QLOG_DEBUG("quarrow::otlp_test", "details");
    QLOG_TRACE("quarrow::otlp_test", "too fine");        // the directive stops at DEBUG
    QLOG_INFO("quarrow::elsewhere", "not let through");  // default WARN elsewhere

    // flush hands queued records to the exporter, wait_for_logs(4) blocks until the collector
    // holds them, and shutdown ends export before the captured stderr is read.
    log::flush();
    ASSERT_TRUE(collector.wait_for_logs(4));
    shutdown(1s);
    // Any message the exporter printed while sending would show up here.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    auto logs = received_logs(collector);
    ASSERT_EQ(logs.size(), 4u);
    struct Expected {
        std::string scope;
        int severity;
        std::string text;
        std::string body;
        std::map<std::string, std::string> fields;
    };
    // Severity numbers follow the OTLP SeverityNumber scale: 17 ERROR, 13 WARN, 9 INFO, 5 DEBUG. A
    // numeric field such as bytes=42 is expected to arrive as the string "42".
    std::vector<Expected> expected{
        {"quarrow::otlp_test", 17, "ERROR", "disk on fire", {{"error", "no space left"}, {"bytes", "42"}}},
        {"quarrow::otlp_test::inner", 13, "WARN", "careful", {}},
        {"quarrow::otlp_test", 9, "INFO", "hello", {{"client", "ü-1"}}},
        {"quarrow::otlp_test", 5, "DEBUG", "details", {}},
    };
    // Records of one scope keep their order; compare by body.
    for (const auto& e : expected) {
        // Records are matched by body rather than by position, because records of different scopes
        // may arrive in separate batches.
        auto it = std::find_if(logs.begin(), logs.end(), [&](const ReceivedLog& l) {
            return l.record.body().string_value() == e.body;
        });
        ASSERT_NE(it, logs.end()) << e.body;
        EXPECT_EQ(it->scope, e.scope);
        EXPECT_EQ(static_cast<int>(it->record.severity_number()), e.severity);
        EXPECT_EQ(it->record.severity_text(), e.text);
        EXPECT_EQ(attributes(it->record.attributes()), e.fields);
        EXPECT_EQ(it->resource.at("service.name"), "quarrow");
        EXPECT_EQ(it->resource.at("service.version"), "0.1.0");
        EXPECT_GT(it->record.time_unix_nano(), 0u);
        // The observed time is stamped no earlier than the event time.
        EXPECT_GE(it->record.observed_time_unix_nano(), it->record.time_unix_nano());
        // A record emitted outside any span carries no trace id.
        EXPECT_TRUE(it->record.trace_id().empty());
    }
    // The header from OTEL_EXPORTER_OTLP_LOGS_HEADERS must appear as a key/value pair in the
    // metadata of the last request.
    auto metadata = collector.last_metadata();
    auto key = metadata.find("x-api-key");
    ASSERT_NE(key, metadata.end());
    EXPECT_EQ(key->second, "secret");
}

TEST_F(OtlpInstallTest, DirectiveThatDoesNotParseStillSwitchesExportOn) {
    TestCollector collector;
    // Each value is installed over the previous installation. None of them parses as a directive,
    // yet install succeeds and the filter falls back to WARN.
    for (std::string value : {"", "not a directive!", "=x"}) {
        ASSERT_TRUE(install(log::Filter(), value, env_of(env_for(collector))).ok()) << value;
        EXPECT_FALSE(log::enabled(log::Level::Info, "quarrow::x")) << value;  // the filter stays at WARN
        EXPECT_TRUE(log::enabled(log::Level::Warn, "quarrow::x")) << value;
    }
    // A WARN record passes that fallback filter and is exported by the last installation.
    QLOG_WARN("quarrow::x", "still exported");
    log::flush();
    EXPECT_TRUE(collector.wait_for_logs(1));
}

TEST_F(OtlpInstallTest, SpansAreExportedWithParentsEventsAndStatus) {
    TestCollector collector;
    auto env = env_for(collector);
    // Request bodies are gzip-compressed; the collector must still decode both spans and logs.
    env["OTEL_EXPORTER_OTLP_COMPRESSION"] = "gzip";
    ASSERT_TRUE(install(log::Filter(), "info", env_of(env)).ok());
    // Declared outside the span scopes so the ids can be compared after both spans have ended.
    TraceId outer_trace{};
    SpanId outer_id{};
    {
        // Constructing a Span makes it current; its destruction ends it and restores the span that
        // was current before, as the Span::current checks below show.
        Span outer("outer", {{"job", "compile"}});
        ASSERT_TRUE(outer.recording());
        outer_trace = outer.trace_id();
        outer_id = outer.span_id();
        {
            Span inner("inner");
            EXPECT_EQ(Span::current(), &inner);
            // A log emitted inside a span becomes an event on that span and also a log record
            // carrying the span's trace and span ids.
            QLOG_INFO("quarrow::otlp_test", "inside", log::f("n", 3));
            inner.set_error("went wrong");
        }
        EXPECT_EQ(Span::current(), &outer);
    }
    EXPECT_EQ(Span::current(), nullptr);
    log::flush();
    // Only the log record is awaited here; the spans are read after shutdown, which flushes them.
    ASSERT_TRUE(collector.wait_for_logs(1));
    shutdown(1s);

    std::map<std::string, std::string> resource;
    std::string scope;
    auto spans = received_spans(collector, &resource, &scope);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(resource.at("service.name"), "quarrow");
    EXPECT_EQ(resource.at("service.version"), "0.1.0");
    EXPECT_EQ(scope, "quarrow");
    // Spans may arrive in either order, so each one is picked by name.
    const auto& inner = spans[0].name() == "inner" ? spans[0] : spans[1];
    const auto& outer = spans[0].name() == "outer" ? spans[0] : spans[1];
    // TraceId holds 16 bytes and SpanId holds 8, and OTLP carries ids as raw byte strings, so they
    // are compared as strings of those lengths.
    std::string trace(reinterpret_cast<const char*>(outer_trace.data()), 16);
    std::string outer_span(reinterpret_cast<const char*>(outer_id.data()), 8);
    EXPECT_EQ(outer.trace_id(), trace);
    EXPECT_EQ(inner.trace_id(), trace);
    EXPECT_EQ(outer.span_id(), outer_span);
    EXPECT_EQ(inner.parent_span_id(), outer_span);
    // A root span has no parent id.
    EXPECT_TRUE(outer.parent_span_id().empty());
    EXPECT_EQ(attributes(outer.attributes()), (std::map<std::string, std::string>{{"job", "compile"}}));
    EXPECT_EQ(inner.status().code(), trace_pb::Status::STATUS_CODE_ERROR);
    EXPECT_EQ(inner.status().message(), "went wrong");
    // The outer span starts no later and ends no earlier than the inner one.
    EXPECT_LE(outer.start_time_unix_nano(), inner.start_time_unix_nano());
    EXPECT_GE(outer.end_time_unix_nano(), inner.end_time_unix_nano());
    ASSERT_EQ(inner.events_size(), 1);
    EXPECT_EQ(inner.events(0).name(), "inside");
    // Besides its own fields, the event carries the record's level and target as attributes.
    EXPECT_EQ(attributes(inner.events(0).attributes()),
              (std::map<std::string, std::string>{
                  {"level", "INFO"}, {"target", "quarrow::otlp_test"}, {"n", "3"}}));

    // The log record emitted inside the span points at it.
    auto logs = received_logs(collector);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].record.trace_id(), trace);
    EXPECT_EQ(logs[0].record.span_id(), inner.span_id());
}

// With nothing installed a Span is inert: it does not record, is not made current, and its trace
// id equals a value-initialised TraceId.
TEST_F(OtlpInstallTest, SpansRecordNothingWithoutAnInstallation) {
    Span span("idle");
    EXPECT_FALSE(span.recording());
    EXPECT_EQ(Span::current(), nullptr);
    EXPECT_EQ(span.trace_id(), TraceId{});
}

TEST_F(OtlpInstallTest, UnusableConfigurationFailsWithTheExporterNamed) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string message;
        std::string cause;
    };
    // Each case sets one bad variable. install must fail with a message naming the exporter that
    // could not be built, its report must contain the cause, and nothing may stay installed.
    std::vector<Case> cases{
        {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "::not-an-endpoint::"}},
         "failed to create span exporter",
         "invalid endpoint"},
        {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "gopher://x"}},
         "failed to create span exporter",
         "unsupported scheme"},
        {{{"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "http://bad host"}},
         "failed to create log exporter",
         "invalid endpoint"},
        {{{"OTEL_EXPORTER_OTLP_LOGS_HEADERS", "nokey"}},
         "failed to create log exporter",
         "OTEL_EXPORTER_OTLP_LOGS_HEADERS"},
    };
    for (const auto& c : cases) {
        auto result = install(log::Filter(), "info", env_of(c.env));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.message);
        // message() is compared exactly, while the cause is only searched for in report(), which
        // is printed when the search fails.
        EXPECT_NE(result.error().report().find(c.cause), std::string::npos) << result.error().report();
        EXPECT_FALSE(installed());
    }
}

TEST_F(OtlpInstallTest, NoCollectorListeningCostsNeitherEmittersNorExit) {
    int port;
    {
        TestCollector gone;  // a loopback port that was free a moment ago
        port = gone.port();
    }
    // A ten-millisecond delay makes the batch thread try to export often, and a queue of 100 means
    // most of the 5000 records are dropped rather than held.
    std::map<std::string, std::string> env{
        {"OTEL_EXPORTER_OTLP_ENDPOINT", fmt::format("http://127.0.0.1:{}", port)},
        {"OTEL_BLRP_SCHEDULE_DELAY", "10"},
        {"OTEL_BLRP_MAX_QUEUE_SIZE", "100"}};
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(install(log::Filter(), "debug", env_of(env)).ok());
    auto start = Clock::now();
    // Emitting 5000 records must stay well under five seconds even though every export attempt
    // fails.
    for (int i = 0; i < 5000; ++i) QLOG_DEBUG("quarrow::otlp_test", "into the void", log::f("i", i));
    EXPECT_LT(Clock::now() - start, 5s);
    QLOG_ERROR("quarrow::otlp_test", "fatal");

    start = Clock::now();
    // shutdown must keep to its one-second budget plus slack, and stderr must stay empty, so
    // failed connections print nothing.
    shutdown(1s);
    auto took = Clock::now() - start;
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(OtlpInstallTest, SlowCollectorDelaysNeitherEmittersNorExitBeyondTheBudget) {
    // The collector stalls each request for ten seconds, far longer than the one-second shutdown
    // budget.
    TestCollector slow(TestCollector::Behaviour{.delay = 10s});
    auto env = env_for(slow);
    env["OTEL_BLRP_SCHEDULE_DELAY"] = "10";
    env["OTEL_BLRP_MAX_QUEUE_SIZE"] = "50";
    ASSERT_TRUE(install(log::Filter(), "debug", env_of(env)).ok());
    QLOG_INFO("quarrow::otlp_test", "first");
    // Wait until that record is stuck at the collector.
    for (int i = 0; i < 500 && slow.calls() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(slow.calls(), 0);
    auto start = Clock::now();
    // With the exporter blocked, the 50-slot queue fills and the pushes must drop records instead
    // of waiting.
    for (int i = 0; i < 1000; ++i) QLOG_DEBUG("quarrow::otlp_test", "piling up");
    EXPECT_LT(Clock::now() - start, 5s);

    start = Clock::now();
    // shutdown must give up on the stuck request, which would otherwise hold it for ten seconds.
    shutdown(1s);
    EXPECT_LT(Clock::now() - start, 1500ms);
}

// Reads a whole file into a string; a file that cannot be opened gives an empty string.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(OtlpInstallTest, TlsCollectorIsReachedWithTheConfiguredRootCertificate) {
    // A throw-away CA and a server certificate for 127.0.0.1, made by the openssl tool.
    std::string dir = ::testing::TempDir() + "otlp_tls_" + std::to_string(::getpid());
    std::string script = fmt::format(
        "set -e; mkdir -p '{0}'; cd '{0}'; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out "
        "ca.pem "
        "-days 2 -subj '/CN=otlp test ca'; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out "
        "server.csr "
        "-subj '/CN=localhost'; "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf",
        dir);
    // set -e stops the script at the first failing step, and any failure skips the test instead of
    // failing it.
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "openssl is not available";

    // The collector serves TLS using the generated server key and certificate.
    TestCollector collector(TestCollector::Behaviour{.tls_key = read_text(dir + "/server.key"),
                                                     .tls_cert = read_text(dir + "/server.pem")});
    auto env = env_for(collector);
    // Through this file the exporter trusts the throw-away CA.
    env["OTEL_EXPORTER_OTLP_CERTIFICATE"] = dir + "/ca.pem";
    ASSERT_TRUE(install(log::Filter(), "", env_of(env)).ok());
    QLOG_WARN("quarrow::otlp_test", "over tls");
    log::flush();
    EXPECT_TRUE(collector.wait_for_logs(1));

    // Without that root the collector's certificate is not trusted: nothing arrives.
    env.erase("OTEL_EXPORTER_OTLP_CERTIFICATE");
    // Installing again replaces the previous configuration with one that lacks the generated CA.
    ASSERT_TRUE(install(log::Filter(), "", env_of(env)).ok());
    QLOG_WARN("quarrow::otlp_test", "untrusted");
    log::flush();
    // A second record at the collector would mean the untrusted export got through; the test waits
    // 300 ms for it.
    EXPECT_FALSE(collector.wait_for_logs(2, 300ms));
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST_F(OtlpInstallTest, DroppedRecordsAreReportedWithTheirCount) {
    // Each request takes 300 ms, long enough for the burst below to overflow the ten-slot queue
    // while "first" is still in flight.
    TestCollector slow(TestCollector::Behaviour{.delay = 300ms});
    auto env = env_for(slow);
    env["OTEL_BLRP_MAX_QUEUE_SIZE"] = "10";
    env["OTEL_BLRP_MAX_EXPORT_BATCH_SIZE"] = "10";
    env["OTEL_BLRP_SCHEDULE_DELAY"] = "10";
    ASSERT_TRUE(install(log::Filter(), "debug", env_of(env)).ok());
    QLOG_INFO("quarrow::otlp_test", "first");
    for (int i = 0; i < 500 && slow.calls() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GT(slow.calls(), 0);
    // The queue keeps the newest ten of the 25 burst records, i = 15 to 24, and drops the 15
    // oldest.
    for (int i = 0; i < 25; ++i) QLOG_DEBUG("quarrow::otlp_test", "burst", log::f("i", i));

    // "first", the 10 newest of the burst, then the notice of the 15 dropped.
    ASSERT_TRUE(slow.wait_for_logs(12));
    auto logs = received_logs(slow);
    auto notice = std::find_if(logs.begin(), logs.end(), [](const ReceivedLog& l) {
        return l.record.body().string_value() == "log records dropped: export queue full";
    });
    ASSERT_NE(notice, logs.end());
    // The pipeline emits the notice under its own target, as a WARN record whose count attribute
    // is the number dropped.
    EXPECT_EQ(notice->scope, "quarrow::telemetry::otlp");
    EXPECT_EQ(notice->record.severity_text(), "WARN");
    EXPECT_EQ(attributes(notice->record.attributes()).at("count"), "15");
    std::vector<std::string> burst;
    for (const auto& l : logs)
        if (l.record.body().string_value() == "burst")
            burst.push_back(attributes(l.record.attributes()).at("i"));
    EXPECT_EQ(burst, (std::vector<std::string>{"15", "16", "17", "18", "19", "20", "21", "22", "23", "24"}));
}

TEST_F(OtlpInstallTest, CollectorThatRecoversReceivesTheHeldBatch) {
    // The collector rejects the first request. The held batch is sent again, and the second call
    // delivers it.
    TestCollector flaky(TestCollector::Behaviour{.fail_first = 1});
    ASSERT_TRUE(install(log::Filter(), "info", env_of(env_for(flaky))).ok());
    QLOG_INFO("quarrow::otlp_test", "persistent");
    EXPECT_TRUE(flaky.wait_for_logs(1));
    // At least two calls are expected: the failing one and the retry.
    EXPECT_GE(flaky.calls(), 2);
}

// The process ends while the exporter threads still run (with and without the
// exit flush, collector present or not): it must end normally, quickly and
// silently, and with the flush the last record arrives.
TEST_F(OtlpInstallTest, ProcessExitsCleanlyWhileExporting) {
    // The threadsafe death-test style re-runs the test binary for each EXPECT_EXIT, so the child
    // process starts without any of the parent's exporter threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestCollector collector;
    struct Case {
        std::string endpoint;
        bool flush;
    };
    // The second endpoint is loopback port 1, where no collector listens, so every export fails.
    std::vector<Case> cases{{collector.endpoint(), true},
                            {collector.endpoint(), false},
                            {"http://127.0.0.1:1", true},
                            {"http://127.0.0.1:1", false}};
    for (const auto& c : cases) {
        // Exit codes 3, 4 and 5 mark a failed install, a shutdown over its budget, and a lost
        // final record. The child must exit 0 with empty stderr, which "^$" matches. Cases without
        // a flush exit while the exporter threads still run.
        EXPECT_EXIT(
            {
                auto env =
                    env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", c.endpoint}, {"OTEL_BLRP_SCHEDULE_DELAY", "1"}});
                if (!install(log::Filter(), "trace", env).ok()) std::_Exit(3);
                { Span span("last words"); }
                for (int i = 0; i < 2000; ++i) QLOG_INFO("quarrow::otlp_test", "busy", log::f("i", i));
                QLOG_ERROR("quarrow", "error in async main", log::f("error", "boom"));
                auto start = Clock::now();
                if (c.flush) shutdown(1s);
                if (Clock::now() - start > 1500ms) std::_Exit(4);
                // The child re-ran this test from its start: `collector` is its own.
                if (c.flush && c.endpoint == collector.endpoint()) {
                    auto logs = received_logs(collector);
                    if (std::none_of(logs.begin(), logs.end(), [](const ReceivedLog& l) {
                            return l.record.body().string_value() == "error in async main";
                        }))
                        std::_Exit(5);
                }
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "^$")
            << c.endpoint << (c.flush ? " with flush" : " without flush");
    }
}

// A collector's address that accepts TCP connections and never answers a byte.
class SilentListener {
public:
    // Binds to port 0 on loopback so the kernel picks a free port, which getsockname then reads
    // back.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "no loopback listener";
        }
        port_ = ntohs(a.sin_port);
        // Polling with a 20 ms timeout lets the thread notice stop_ soon, without blocking in
        // accept.
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) held_.push_back(c);  // kept open, never read or written
            }
        });
    }
    // Joins the thread before closing any descriptors, so it no longer touches held_ or fd_.
    ~SilentListener() {
        stop_ = true;
        thread_.join();
        for (int c : held_) ::close(c);
        ::close(fd_);
    }
    std::string endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<int> held_;  // the listener thread's only
    std::thread thread_;
};

// Kept global because the backend hooks are plain function pointers, which cannot capture the
// environment.
std::map<std::string, std::string> g_backend_env;  // what the test backend installs with

// The program's exit flush (telemetry::shutdown with the OTLP backend
// plugged in, as the program does it) waits once, within the one-second
// budget, even when the collector never answers: not a log flush of up to a
// second followed by the exporter's own shutdown of another.
TEST_F(OtlpInstallTest, ExitFlushIsOneBoundedWaitWhenTheCollectorNeverAnswers) {
    SilentListener silent;
    // Nothing leaves before the exit flush.
    g_backend_env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", silent.endpoint()},
                     {"OTEL_BLRP_SCHEDULE_DELAY", "3600000"},
                     {"OTEL_BSP_SCHEDULE_DELAY", "3600000"}};
    // Unary plus turns the captureless lambdas into function pointers. The first hook installs
    // with g_backend_env; the second is the shutdown that telemetry::shutdown calls.
    telemetry::set_otlp_backend({+[](log::Filter filter, std::string_view directive) {
                                     return install(std::move(filter), directive, env_of(g_backend_env));
                                 },
                                 +[] { shutdown(1s); }});
    // telemetry::init with the "info" directive goes through the plugged-in backend, so the OTLP
    // installation is live afterwards.
    telemetry::init(telemetry::Environment{std::nullopt, "info", std::nullopt});
    ASSERT_TRUE(installed());
    QLOG_ERROR("quarrow", "error in async main", log::f("error", "boom"));

    const auto start = Clock::now();
    telemetry::shutdown();
    const auto took = Clock::now() - start;
    // Unplugs the backend so later tests do not reach it.
    telemetry::set_otlp_backend({});
    EXPECT_FALSE(installed());
    // 1300 ms allows 300 ms over the one-second budget; two waits in a row would exceed it.
    EXPECT_LT(took, 1300ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_F(OtlpInstallTest, FatalErrorJustBeforeExitIsDelivered) {
    TestCollector collector;
    auto env = env_for(collector);
    // Without the exit flush, nothing would be sent for an hour.
    env["OTEL_BLRP_SCHEDULE_DELAY"] = "3600000";
    ASSERT_TRUE(install(log::Filter(), "", env_of(env)).ok());
    QLOG_ERROR("quarrow", "error in async main", log::f("error", "boom"));
    // shutdown performs the exit flush, which sends the record despite the hour-long delay.
    shutdown(1s);
    auto logs = received_logs(collector);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].record.body().string_value(), "error in async main");
    EXPECT_FALSE(installed());
    shutdown(1s);  // a second call does nothing
}

}  // namespace
}  // namespace quarrow::telemetry::otlp
