// Handshakes from web pages of other sites, end to end: the real server refuses
// them on both front-end endpoints and serves every local client as before.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using quarrow::testing::ChildProcess;
using quarrow::testing::TempDir;
using quarrow::testing::wait_port_closed;

// What a client saw of one raw opening handshake.
struct Answer {
    bool connected = false;
    std::uint16_t local_port = 0;  // the server logs it as the peer's port
    std::string received;          // the response head (for an upgrade) or all bytes until the close
    bool closed_by_server = false;
};

// Sends an opening handshake with an optional Origin field. After an upgrade it
// stops at the end of the response head; otherwise it reads until the server closes.
Answer handshake(std::uint16_t port, const std::optional<std::string>& origin) {
    Answer answer;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return answer;
    }
    answer.connected = true;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    answer.local_port = ntohs(local.sin_port);

    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (origin) request += "Origin: " + *origin + "\r\n";
    request += "\r\n";
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return answer;
    }
    char buf[4096];
    while (true) {
        if (answer.received.rfind("HTTP/1.1 101", 0) == 0 &&
            answer.received.find("\r\n\r\n") != std::string::npos)
            break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) answer.closed_by_server = true;
        if (n <= 0) break;
        answer.received.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

std::size_t count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1))
        ++n;
    return n;
}

const std::string kForbidden =
    "HTTP/1.1 403 Forbidden\r\nServer: quarrow\r\nConnection: close\r\nContent-Type: text/plain\r\n"
    "Content-Length: 10\r\n\r\nForbidden\n";

class Origins : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(wait_port_closed(15108, 30s) && wait_port_closed(15109, 30s))
            << "a server from another test is still running";
    }

    void start_server(const std::string& idle) {
        std::string why;
        server_ = quarrow::testing::start_own_server(tmp_, idle, "info", why);
        ASSERT_TRUE(server_) << why;
    }

    TempDir tmp_;
    std::unique_ptr<ChildProcess> server_;
};

struct Endpoint {
    std::uint16_t port;
    std::string name;  // as the log names its connections
};

TEST_F(Origins, OnlyWebPagesOfOtherSitesAreRefusedOnBothEndpoints) {
    ASSERT_NO_FATAL_FAILURE(start_server("30"));
    // The foreign origin comes first: the local clients after it show the server serving on.
    const std::vector<std::optional<std::string>> allowed{std::nullopt, "null", "http://127.0.0.1:8000",
                                                          "http://localhost:3000", "app-webview://1abc2def"};
    const std::string foreign = "https://example.org";
    for (const Endpoint& endpoint : {Endpoint{15108, "control"}, Endpoint{15109, "waveform"}}) {
        SCOPED_TRACE(endpoint.name);
        auto refused = handshake(endpoint.port, foreign);
        ASSERT_TRUE(refused.connected);
        EXPECT_EQ(refused.received, kForbidden);
        EXPECT_TRUE(refused.closed_by_server);
        const std::string peer = "peer_address=127.0.0.1:" + std::to_string(refused.local_port);
        EXPECT_TRUE(server_->wait_for_stderr(" WARN quarrow::websocket_server: refused " + endpoint.name +
                                                 " connection from another web site origin=" + foreign + " " +
                                                 peer + "\n",
                                             5s))
            << server_->err();

        for (const auto& origin : allowed) {
            SCOPED_TRACE(origin.value_or("(no Origin)"));
            auto answer = handshake(endpoint.port, origin);
            ASSERT_TRUE(answer.connected);
            EXPECT_EQ(answer.received.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u)
                << answer.received;
            EXPECT_TRUE(server_->wait_for_stderr(
                "INFO quarrow::websocket_server: accepted " + endpoint.name +
                    " connection peer_address=127.0.0.1:" + std::to_string(answer.local_port) + "\n",
                5s))
                << server_->err();
        }
        // The refused connection never reached the loop's accepted connections.
        EXPECT_EQ(server_->err().find("connection " + peer + "\n"), std::string::npos) << server_->err();
    }
    EXPECT_EQ(count(server_->err(), "refused "), 2u) << server_->err();
    EXPECT_EQ(count(server_->err(), "accepted "), 2 * allowed.size()) << server_->err();
}

// Refusals count as failed accepts: no client is counted and the idle timer runs
// on. Pages that keep knocking more often than the idle time do not keep the
// server alive.
TEST_F(Origins, RefusalsNeitherCountAsClientsNorRestartTheIdleTimer) {
    ASSERT_NO_FATAL_FAILURE(start_server("2"));
    std::optional<int> code;
    int refusals = 0;
    for (int i = 0; i < 100 && !code; ++i) {
        auto answer = handshake(i % 2 ? 15109 : 15108, "http://other-site.example:8000");
        if (answer.connected && answer.received == kForbidden) ++refusals;
        code = server_->wait(200ms);
    }
    ASSERT_TRUE(code.has_value()) << "refused handshakes kept the server alive\n" << server_->err();
    EXPECT_EQ(*code, 0);
    EXPECT_GE(refusals, 5);
    EXPECT_NE(server_->err().find("no clients connected for 2s; shutting down quarrow"), std::string::npos)
        << server_->err();
    EXPECT_EQ(server_->err().find("accepted "), std::string::npos) << server_->err();
    // The last refusal may still be on its way to the loop when the loop ends.
    const auto logged = count(server_->err(), "from another web site origin=http://other-site.example:8000 ");
    EXPECT_GE(logged + 1, static_cast<std::size_t>(refusals)) << server_->err();
    EXPECT_LE(logged, static_cast<std::size_t>(refusals)) << server_->err();
}

}  // namespace
