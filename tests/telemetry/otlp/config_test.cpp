/*
 * Tests how exporter settings are resolved from a map of environment variables: the endpoint
 * target and TLS choice, headers, timeout, compression and certificate, then batch sizes, resource
 * attributes and UTF-8 checking. exporter_config returns a Result whose error report names the
 * variable at fault. batch_config and resource_attributes return plain values and fall back to
 * defaults on bad input. A per-signal variable is read only for its own signal and takes
 * precedence over the general one.
 */
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "telemetry/otlp/otlp.hpp"
#include "test_collector.hpp"

namespace quarrow::telemetry::otlp {
namespace {

using testing::env_of;

// An empty target marks an error case; error is then a piece of text the report must contain, and
// secure is not checked.
struct EndpointCase {
    std::map<std::string, std::string> env;
    Signal signal;
    std::string target;  // empty when an error is expected
    bool secure;
    std::string error;  // a part of the error report
};

class EndpointTest : public ::testing::TestWithParam<EndpointCase> {};

// The error branch returns early, so target and secure are compared only for cases expected to
// succeed.
TEST_P(EndpointTest, ResolvesTargetAndTransport) {
    const auto& c = GetParam();
    auto config = exporter_config(c.signal, env_of(c.env));
    if (c.target.empty()) {
        ASSERT_FALSE(config.ok());
        EXPECT_NE(config.error().report().find(c.error), std::string::npos) << config.error().report();
        return;
    }
    ASSERT_TRUE(config.ok()) << config.error().report();
    EXPECT_EQ(config->target, c.target);
    EXPECT_EQ(config->secure, c.secure);
}

// With no endpoint set, both signals get the default target, insecure. An http scheme is insecure
// and https is secure; https without a port gets 443, and any path is dropped. Without a scheme,
// TLS is the default and a missing port becomes 4317, while INSECURE must parse as a boolean or
// resolution fails. An empty per-signal variable falls through to the general one. Userinfo in the
// URL is rejected, with the variable named in the report.
INSTANTIATE_TEST_SUITE_P(
    Otlp, EndpointTest,
    ::testing::Values(
        EndpointCase{{}, Signal::Logs, "localhost:4317", false, ""},
        EndpointCase{{}, Signal::Traces, "localhost:4317", false, ""},
        EndpointCase{{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:9000"}},
                     Signal::Logs,
                     "collector:9000",
                     false,
                     ""},
        EndpointCase{{{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://collector.example/v1/path"}},
                     Signal::Traces,
                     "collector.example:443",
                     true,
                     ""},
        EndpointCase{
            {{"OTEL_EXPORTER_OTLP_ENDPOINT", "HTTP://[::1]:4317/"}}, Signal::Logs, "[::1]:4317", false, ""},
        // Per-signal variables win over the general one, each for its own signal only.
        EndpointCase{{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://general:1"},
                      {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "http://logs:2"}},
                     Signal::Logs,
                     "logs:2",
                     false,
                     ""},
        EndpointCase{{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://general:1"},
                      {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "http://logs:2"}},
                     Signal::Traces,
                     "general:1",
                     false,
                     ""},
        // Empty means unset.
        EndpointCase{
            {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", ""}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://g:7"}},
            Signal::Traces,
            "g:7",
            false,
            ""},
        // Without a scheme: TLS unless INSECURE says otherwise.
        EndpointCase{
            {{"OTEL_EXPORTER_OTLP_ENDPOINT", "collector:4317"}}, Signal::Logs, "collector:4317", true, ""},
        EndpointCase{{{"OTEL_EXPORTER_OTLP_ENDPOINT", "collector"}, {"OTEL_EXPORTER_OTLP_INSECURE", "true"}},
                     Signal::Logs,
                     "collector:4317",
                     false,
                     ""},
        EndpointCase{{{"OTEL_EXPORTER_OTLP_ENDPOINT", "collector"}, {"OTEL_EXPORTER_OTLP_INSECURE", "maybe"}},
                     Signal::Logs,
                     "",
                     false,
                     "OTEL_EXPORTER_OTLP_INSECURE"},
        // Unusable endpoints.
        EndpointCase{{{"OTEL_EXPORTER_OTLP_ENDPOINT", "not a url"}},
                     Signal::Traces,
                     "",
                     false,
                     "invalid endpoint `not a url` in OTEL_EXPORTER_OTLP_ENDPOINT"},
        EndpointCase{{{"OTEL_EXPORTER_OTLP_ENDPOINT", "ftp://host:21"}},
                     Signal::Traces,
                     "",
                     false,
                     "unsupported scheme"},
        EndpointCase{
            {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://:4317"}}, Signal::Logs, "", false, "invalid host"},
        EndpointCase{
            {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://host:99999"}}, Signal::Logs, "", false, "invalid port"},
        EndpointCase{
            {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://host:"}}, Signal::Logs, "", false, "invalid port"},
        EndpointCase{{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://[::1"}}, Signal::Logs, "", false, "unclosed"},
        EndpointCase{{{"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "http://user@host:1"}},
                     Signal::Logs,
                     "",
                     false,
                     "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT"}));

// Header keys come out lowercased, values are percent-decoded, and spaces around items are
// trimmed. The timeout is read as milliseconds.
TEST(OtlpConfig, HeadersTimeoutAndCompression) {
    auto config =
        exporter_config(Signal::Logs, env_of({
                                          {"OTEL_EXPORTER_OTLP_HEADERS", "X-Api-Key=se%2Ccret , b=2"},
                                          {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
                                          {"OTEL_EXPORTER_OTLP_LOGS_COMPRESSION", "gzip"},
                                      }));
    ASSERT_TRUE(config.ok()) << config.error().report();
    std::vector<std::pair<std::string, std::string>> expected{{"x-api-key", "se,cret"}, {"b", "2"}};
    EXPECT_EQ(config->headers, expected);
    EXPECT_EQ(config->timeout, std::chrono::milliseconds(2500));
    EXPECT_TRUE(config->gzip);

    // The traces exporter sees the general settings, not the logs-only compression.
    auto traces =
        exporter_config(Signal::Traces, env_of({{"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "only=traces"},
                                                {"OTEL_EXPORTER_OTLP_HEADERS", "general=1"}}));
    ASSERT_TRUE(traces.ok());
    // The traces-only header list replaces the general one rather than adding to it. With no
    // timeout set, the default is 10000 ms.
    EXPECT_EQ(traces->headers, (std::vector<std::pair<std::string, std::string>>{{"only", "traces"}}));
    EXPECT_FALSE(traces->gzip);
    EXPECT_EQ(traces->timeout, std::chrono::milliseconds(10000));
}

TEST(OtlpConfig, MalformedSettingsAreErrorsNamingTheVariable) {
    struct Case {
        std::string variable;
        std::string value;
    };
    std::vector<Case> cases{
        {"OTEL_EXPORTER_OTLP_HEADERS", "novalue"},
        {"OTEL_EXPORTER_OTLP_HEADERS", "=v"},
        {"OTEL_EXPORTER_OTLP_HEADERS", "a=%zz"},
        {"OTEL_EXPORTER_OTLP_HEADERS", "bad key=1"},
        {"OTEL_EXPORTER_OTLP_HEADERS", "k=line%0Abreak"},
        {"OTEL_EXPORTER_OTLP_TIMEOUT", "10s"},
        {"OTEL_EXPORTER_OTLP_TIMEOUT", "-5"},
        {"OTEL_EXPORTER_OTLP_TIMEOUT", "0"},
        {"OTEL_EXPORTER_OTLP_COMPRESSION", "brotli"},
        {"OTEL_EXPORTER_OTLP_CERTIFICATE", "/nonexistent/ca.pem"},
    };
    // Each value must make resolution fail with its variable named: a header without a key or
    // value, a bad percent escape, a space in the key, or a decoded line break; a timeout that is
    // not a positive integer; an unknown compression; or an unreadable certificate path.
    for (const auto& c : cases) {
        auto config = exporter_config(Signal::Logs, env_of({{c.variable, c.value}}));
        ASSERT_FALSE(config.ok()) << c.variable << "=" << c.value;
        EXPECT_NE(config.error().report().find(c.variable), std::string::npos) << config.error().report();
    }
}

// For a key ending in -bin, the decoded value may hold NUL and high bytes, unlike the line break
// refused for an ordinary header.
TEST(OtlpConfig, BinaryHeaderMayCarryAnyBytes) {
    auto config = exporter_config(Signal::Logs, env_of({{"OTEL_EXPORTER_OTLP_HEADERS", "trace-bin=%00%FF"}}));
    ASSERT_TRUE(config.ok()) << config.error().report();
    ASSERT_EQ(config->headers.size(), 1u);
    EXPECT_EQ(config->headers[0].second, std::string("\0\xFF", 2));
}

TEST(OtlpConfig, CertificateFileIsRead) {
    std::string path = ::testing::TempDir() + "otlp_ca.pem";
    {
        std::ofstream out(path);
        out << "-----BEGIN CERTIFICATE-----\nabc\n-----END CERTIFICATE-----\n";
    }
    auto config = exporter_config(Signal::Traces, env_of({{"OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE", path}}));
    // The file is deleted before the assertions, so its contents must already have been read
    // inside exporter_config.
    std::remove(path.c_str());
    ASSERT_TRUE(config.ok()) << config.error().report();
    EXPECT_NE(config->root_certificates.find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST(OtlpConfig, BatchSettings) {
    // The logs and traces defaults differ only in schedule delay, 1000 ms against 5000 ms.
    auto logs = batch_config(Signal::Logs, env_of({}));
    EXPECT_EQ(logs.max_queue_size, 2048u);
    EXPECT_EQ(logs.max_export_batch_size, 512u);
    EXPECT_EQ(logs.schedule_delay, std::chrono::milliseconds(1000));
    EXPECT_EQ(batch_config(Signal::Traces, env_of({})).schedule_delay, std::chrono::milliseconds(5000));

    // The BSP variables apply only to traces, so the BLRP queue size of 7 is ignored here. A batch
    // size of 400 is clamped down to the queue size of 100.
    auto set = batch_config(Signal::Traces, env_of({{"OTEL_BSP_MAX_QUEUE_SIZE", "100"},
                                                    {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "400"},
                                                    {"OTEL_BSP_SCHEDULE_DELAY", "250"},
                                                    {"OTEL_BLRP_MAX_QUEUE_SIZE", "7"}}));
    EXPECT_EQ(set.max_queue_size, 100u);
    EXPECT_EQ(set.max_export_batch_size, 100u);  // never above the queue
    EXPECT_EQ(set.schedule_delay, std::chrono::milliseconds(250));

    // A zero or non-numeric value is not an error here; each one silently keeps its default.
    auto bad = batch_config(Signal::Logs, env_of({{"OTEL_BLRP_MAX_QUEUE_SIZE", "0"},
                                                  {"OTEL_BLRP_MAX_EXPORT_BATCH_SIZE", "many"}}));
    EXPECT_EQ(bad.max_queue_size, 2048u);
    EXPECT_EQ(bad.max_export_batch_size, 512u);
}

// service.name cannot be overridden: it keeps its fixed value at the position where it first
// appears, other attributes keep their order, and service.version is appended last. One malformed
// item discards the whole variable.
TEST(OtlpConfig, ResourceAttributesKeepServiceIdentity) {
    auto plain = resource_attributes(env_of({}));
    EXPECT_EQ(plain, (std::vector<Attribute>{{"service.name", "quarrow"}, {"service.version", "0.1.0"}}));

    auto extra = resource_attributes(env_of(
        {{"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=dev,service.name=other,host.name=a%20b"}}));
    EXPECT_EQ(extra, (std::vector<Attribute>{{"deployment.environment", "dev"},
                                             {"service.name", "quarrow"},
                                             {"host.name", "a b"},
                                             {"service.version", "0.1.0"}}));

    auto malformed = resource_attributes(env_of({{"OTEL_RESOURCE_ATTRIBUTES", "a=1,broken"}}));
    EXPECT_EQ(malformed, plain);
}

TEST(OtlpConfig, Utf8Validation) {
    struct Case {
        std::string text;
        bool valid;
    };
    std::vector<Case> cases{
        {"", true},
        {"info", true},
        {"quarrow::x=debug", true},
        {"gr\xC3\xBC\xC3\x9F", true},  // two-byte sequences
        {"\xE2\x82\xAC", true},        // euro sign
        {"\xF0\x9F\x98\x80", true},    // four bytes
        {"\xC3", false},               // cut short
        {"\xE2\x82", false},           // cut short
        {"\x80", false},               // stray continuation
        {"\xC0\xAF", false},           // overlong
        {"\xED\xA0\x80", false},       // surrogate
        {"\xF4\x90\x80\x80", false},   // past U+10FFFF
        {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

}  // namespace
}  // namespace quarrow::telemetry::otlp
