// Starts the real server binary and checks what a front end and a user see.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/child_process.hpp"
#include "websocket/websocket.hpp"

namespace {

using namespace std::chrono_literals;
using quarrow::testing::ChildProcess;
using quarrow::testing::port_open;
using quarrow::testing::TempDir;
using quarrow::testing::wait_port_closed;

// The one line the server must print on standard output, newline included. Its control port 15108
// and waveform port 15109 are the ports these tests connect to, block and wait on.
const std::string kAddressLine =
    "{\"version\": \"0.1.0\", \"controlAddress\": \"127.0.0.1:15108\", \"waveformAddress\": "
    "\"127.0.0.1:15109\"}\n";

// Child environment: TMPDIR is this test's own directory, the idle time is passed through as
// given, logging is at info level, colour is off, and the OTLP variable is std::nullopt until the
// OTLP tests below replace it.
std::map<std::string, std::optional<std::string>> server_env(const TempDir& tmp, const std::string& idle) {
    return {{"TMPDIR", tmp.path().string()},
            {"NUBRA_QUARROW_IDLE_TIME", idle},
            {"NUBRA_QUARROW_LOG_LEVEL", "info"},
            {"NUBRA_QUARROW_LOG_OTLP", std::nullopt},
            {"NO_COLOR", "1"}};
}

// A plain TCP listener that is no WebSocket server.
class PlainListener {
public:
    // Binds and listens on the loopback address at the given port, so the server's own listener on
    // that port cannot open. SO_REUSEADDR allows the bind even while an earlier connection on the
    // port lingers in TIME_WAIT.
    explicit PlainListener(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // bound_ is true only when both bind and listen succeed. The test asserts it, so a port
        // that could not be blocked is not mistaken for a server failure.
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    }
    ~PlainListener() { ::close(fd_); }
    bool bound() const { return bound_; }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// Before each test, SetUp waits up to 10 s for control port 15108 to be free. This keeps a server
// left over from an earlier test, detached ones included, from answering in this test's place.
class ServerProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(wait_port_closed(15108, 10s)) << "a server from another test is still running";
    }
    TempDir tmp_;
};

// With an idle time of 1, the server prints the address line, sees no client for one second and
// exits with code 0. It logs both the idle notice and the shutdown line to standard error.
TEST_F(ServerProcess, PrintsAddressLineAndShutsDownWhenIdle) {
    ChildProcess server(quarrow::testing::quarrow_binary(), {}, server_env(tmp_, "1"));
    // The address line must arrive within 20 s before its text is compared.
    ASSERT_TRUE(server.wait_for_stdout_line(20s)) << server.err();
    EXPECT_EQ(server.out(), kAddressLine);
    auto code = server.wait(20s);
    ASSERT_TRUE(code.has_value()) << server.err();
    EXPECT_EQ(*code, 0) << server.err();
    EXPECT_NE(server.err().find("no clients connected for 1s; shutting down quarrow"), std::string::npos)
        << server.err();
    EXPECT_NE(server.err().find("quarrow shutting down"), std::string::npos) << server.err();
    // Compared again after exit, so nothing written later to standard output escapes the check.
    EXPECT_EQ(server.out(), kAddressLine);  // nothing else on standard output
}

// A second instance with its own TMPDIR still finds the running first one. It prints the same
// address line and exits with 0 instead of serving.
TEST_F(ServerProcess, SecondInstancePrintsSameLineAndExits) {
    ChildProcess first(quarrow::testing::quarrow_binary(), {}, server_env(tmp_, "30"));
    ASSERT_TRUE(first.wait_for_stdout_line(20s)) << first.err();

    TempDir tmp2;
    ChildProcess second(quarrow::testing::quarrow_binary(), {}, server_env(tmp2, "30"));
    auto code = second.wait(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << second.err();
    EXPECT_EQ(second.out(), kAddressLine);
    EXPECT_NE(second.err().find("another quarrow instance is already open; exiting"), std::string::npos)
        << second.err();
    EXPECT_NE(second.err().find("quarrow shutting down"), std::string::npos);

    // The first instance saw an ordinary control connection that closed at once.
    EXPECT_TRUE(first.wait_for_stderr("accepted control connection", 5s)) << first.err();
    // The first instance has a 30 s idle time, so it is ended here; waiting up to 10 s frees port
    // 15108 for the next test's SetUp.
    first.terminate();
    first.wait(10s);
}

// The port blocked before the server starts, and the context text its error must contain for that
// port.
struct BindCase {
    std::uint16_t port;
    const char* context;
};
// gtest prints a parameter through this overload, so failure output shows only the port.
void PrintTo(const BindCase& c, std::ostream* os) { *os << c.port; }

class BindFailure : public ServerProcess, public ::testing::WithParamInterface<BindCase> {};

// With one port held, the server exits with code 1 and prints nothing on standard output. The
// waveform case shows that no address line appears even after the control listener has opened.
TEST_P(BindFailure, ExitsWithOneAndNoAddressLine) {
    PlainListener blocker(GetParam().port);
    ASSERT_TRUE(blocker.bound());
    ChildProcess server(quarrow::testing::quarrow_binary(), {}, server_env(tmp_, "30"));
    auto code = server.wait(20s);
    ASSERT_TRUE(code.has_value()) << server.err();
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(server.out(), "");
    EXPECT_NE(server.err().find("error in async main"), std::string::npos) << server.err();
    EXPECT_NE(server.err().find(GetParam().context), std::string::npos) << server.err();
}

INSTANTIATE_TEST_SUITE_P(Listeners, BindFailure,
                         ::testing::Values(BindCase{15108, "Could not open websocket server for control"},
                                           BindCase{15109, "Could not open websocket server for waveform"}));

TEST_F(ServerProcess, DetachStartsBackgroundCopyAndReturnsAtOnce) {
    // The extra argument after --detach does not stop detaching; in the NoDetach cases below,
    // --detach as a second argument does.
    ChildProcess parent(quarrow::testing::quarrow_binary(), {"--detach", "ignored"}, server_env(tmp_, "1"));
    // The parent has to exit within 10 s, before the background copy's address line is read.
    auto code = parent.wait(10s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    // The child shares standard output: the address line arrives on the same pipe.
    ASSERT_TRUE(parent.wait_for_stdout_line(20s));
    EXPECT_EQ(parent.out(), kAddressLine);
    // Its standard error is discarded: nothing of its log reaches ours.
    EXPECT_EQ(parent.err(), "");
    // And it shuts itself down after the idle time.
    EXPECT_TRUE(wait_port_closed(15108, 20s));
}

// Argument lists that must not be taken as a request to detach.
struct NoDetachCase {
    std::vector<std::string> args;
};
void PrintTo(const NoDetachCase& c, std::ostream* os) {
    for (const auto& a : c.args) *os << a << ' ';
}

class NoDetach : public ServerProcess, public ::testing::WithParamInterface<NoDetachCase> {};

TEST_P(NoDetach, ServesInTheForeground) {
    // With an idle time of 0, a foreground server shuts down at its first idle check. Exit code 0,
    // the address line on this pipe and the idle notice on this standard error together show that
    // no copy detached.
    ChildProcess server(quarrow::testing::quarrow_binary(), GetParam().args, server_env(tmp_, "0"));
    auto code = server.wait(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(server.out(), kAddressLine);
    EXPECT_NE(server.err().find("no clients connected for 0s; shutting down quarrow"), std::string::npos)
        << server.err();
}

// Only an exact, case-sensitive --detach as the first argument detaches.
INSTANTIATE_TEST_SUITE_P(Arguments, NoDetach,
                         ::testing::Values(NoDetachCase{{"--DETACH"}}, NoDetachCase{{"--detachx"}},
                                           NoDetachCase{{"other", "--detach"}}));

// Connects a WebSocket client to the control endpoint from a private io_context.
class Client {
public:
    // Starts the connect coroutine, with its 5 s timeout, on io_ and runs io_ on a private thread.
    // The work guard keeps run() from returning once the connect ends, so send can still post to
    // io_.
    explicit Client(std::uint16_t port = 15108) {
        ws_ = boost::asio::co_spawn(io_, quarrow::websocket::WebSocket::connect("127.0.0.1", port, "/", 5s),
                                    boost::asio::use_future);
        thread_ = std::thread([this] { io_.run(); });
    }
    // The loop is stopped and its thread joined before result_ is reset, so the WebSocket is
    // released only after the loop thread has stopped running.
    ~Client() {
        io_.stop();
        thread_.join();
        result_.reset();
    }
    bool connected() {
        // The first call blocks on the future until the connect ends. The result is kept so later
        // calls and send use the same connection.
        if (!result_) result_.emplace(ws_.get());
        return result_->ok();
    }
    // Sends one text message, or closes the connection when the text is empty.
    bool send(std::string text, std::chrono::milliseconds timeout) {
        if (!connected()) return false;
        auto ws = result_->value();
        auto done = boost::asio::co_spawn(
            io_,
            [ws, text]() mutable -> boost::asio::awaitable<bool> {
                if (text.empty()) {
                    (void)co_await ws.close();
                    co_return true;
                }
                co_return (co_await ws.write_text(text)).ok();
            },
            boost::asio::use_future);
        // A send not finished within timeout returns false without waiting further. get() is
        // called only on a ready future, so it never blocks here.
        return done.wait_for(timeout) == std::future_status::ready && done.get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    std::future<quarrow::Result<quarrow::websocket::WebSocket>> ws_;
    std::optional<quarrow::Result<quarrow::websocket::WebSocket>> result_;  // keeps the connection open
    std::thread thread_;
};

// Idle time is 1. Client b connects and closes while client a stays connected. The server must
// still run 2.5 s later and then exit with 0 within 10 s once a closes.
TEST_F(ServerProcess, ConnectedClientKeepsServerAliveAndIdleTimerRestartsAfterIt) {
    ChildProcess server(quarrow::testing::quarrow_binary(), {}, server_env(tmp_, "1"));
    ASSERT_TRUE(server.wait_for_stdout_line(20s)) << server.err();
    {
        Client a;
        ASSERT_TRUE(a.connected());
        {
            Client b;
            ASSERT_TRUE(b.connected());
        }
        // One client is still connected: no idle shutdown even after the idle time.
        EXPECT_FALSE(server.wait(2500ms).has_value()) << server.err();
    }
    auto code = server.wait(10s);
    ASSERT_TRUE(code.has_value()) << server.err();
    EXPECT_EQ(*code, 0);
}

// The first message sent to the waveform port, and a log text that must come before the refusal
// line.
struct WaveformInitCase {
    std::string first_message;
    std::string logged_before;  // what tells this refusal from the others
};
void PrintTo(const WaveformInitCase& c, std::ostream* os) { *os << c.first_message; }

class WaveformInit : public ServerProcess, public ::testing::WithParamInterface<WaveformInitCase> {};

// Four first messages are refused: an init naming simulation 5, a setMarker that fails to
// deserialize, a valid message that is not init, and an empty text, which Client::send turns into
// a close.
TEST_P(WaveformInit, RefusesAnythingButInitOfAKnownSimulation) {
    ChildProcess server(quarrow::testing::quarrow_binary(), {}, server_env(tmp_, "1"));
    ASSERT_TRUE(server.wait_for_stdout_line(20s)) << server.err();
    {
        // The refused client's socket stays until its next action; the client
        // count drops at once.
        Client c(15109);
        ASSERT_TRUE(c.send(GetParam().first_message, 10s));
        // Waits for the refusal to be logged while c is still alive, so the refusal comes from the
        // message, not from the client going away.
        ASSERT_TRUE(server.wait_for_stderr("error accepting connection", 5s)) << server.err();
    }
    EXPECT_NE(server.err().find("accepted waveform connection"), std::string::npos);
    // Only the outermost context is logged.
    const auto at =
        server.err().find("error accepting connection error=error accepting waveform connection\n");
    EXPECT_NE(at, std::string::npos) << server.err();
    // find returns npos when logged_before is absent, and npos is larger than at, so this one
    // check covers both presence and order.
    EXPECT_LT(server.err().find(GetParam().logged_before), at) << server.err();
    // Exactly one closed notice: the count is back at zero and the server idles out.
    auto code = server.wait(10s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

INSTANTIATE_TEST_SUITE_P(FirstMessages, WaveformInit,
                         ::testing::Values(WaveformInitCase{"{\"kind\":\"init\",\"simulationId\":5}",
                                                            "accepted waveform connection"},
                                           WaveformInitCase{"{\"kind\":\"setMarker\"}",
                                                            "could not deserialize message"},
                                           WaveformInitCase{"{\"kind\":\"setWaveformClientFocused\"}",
                                                            "accepted waveform connection"},
                                           WaveformInitCase{"", "waveform client disconnected"}));

// Idle time is 2. A raw TCP client sends bytes that are no HTTP upgrade. The server must log the
// connection as accepted, then as failed, and still idle out, which shows the failed connection
// was released from the count.
TEST_F(ServerProcess, FailedControlHandshakeIsLoggedAndCounted) {
    ChildProcess server(quarrow::testing::quarrow_binary(), {}, server_env(tmp_, "2"));
    ASSERT_TRUE(server.wait_for_stdout_line(20s)) << server.err();
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(15108);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const char garbage[] = "this is not an HTTP upgrade request\r\n\r\n";
        // sizeof garbage - 1 leaves out the terminating NUL.
        ASSERT_GT(::write(fd, garbage, sizeof garbage - 1), 0);
        // The socket is closed only after the failure is logged, so the failure comes from the bad
        // request.
        ASSERT_TRUE(server.wait_for_stderr("error accepting connection", 5s)) << server.err();
        ::close(fd);
    }
    auto& err = server.err();
    auto accepted = err.find("accepted control connection");
    auto failed = err.find("error accepting connection error=error accepting control connection");
    EXPECT_NE(accepted, std::string::npos) << err;
    EXPECT_NE(failed, std::string::npos) << err;
    EXPECT_LT(accepted, failed);
    // The closed notice brought the count back to zero: the idle shutdown follows.
    auto code = server.wait(10s);
    ASSERT_TRUE(code.has_value()) << err;
    EXPECT_EQ(*code, 0);
}

}  // namespace

namespace {

// With NUBRA_QUARROW_LOG_OTLP set to debug, standard error stays empty while the address line
// still appears. The whole run, from spawn through idle exit, must end in under 10 s although
// export to the endpoint fails.
TEST_F(ServerProcess, OtlpExportKeepsStandardErrorSilentAndExitsInTime) {
    auto env = server_env(tmp_, "0");
    env["NUBRA_QUARROW_LOG_OTLP"] = "debug";
    env["OTEL_EXPORTER_OTLP_ENDPOINT"] = "http://127.0.0.1:9";  // nothing listens there
    ChildProcess server(quarrow::testing::quarrow_binary(), {}, env);
    auto started = std::chrono::steady_clock::now();
    auto code = server.wait(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(server.out(), kAddressLine);
    EXPECT_EQ(server.err(), "");
    // The exit flush is bounded even though the collector cannot be reached.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(ServerProcess, OtlpExporterThatCannotBeBuiltEndsTheProcess) {
    auto env = server_env(tmp_, "0");
    // Even an empty value makes the server build a span exporter. With a malformed endpoint it
    // exits nonzero before printing the address line.
    env["NUBRA_QUARROW_LOG_OTLP"] = "";
    env["OTEL_EXPORTER_OTLP_ENDPOINT"] = "::not-an-endpoint::";
    ChildProcess server(quarrow::testing::quarrow_binary(), {}, env);
    auto code = server.wait(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_EQ(server.out(), "");
    EXPECT_NE(server.err().find("failed to create span exporter"), std::string::npos) << server.err();
}

}  // namespace
