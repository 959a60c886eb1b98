// The Origin classifier: which handshakes count as coming from another web site.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "websocket/origin.hpp"

namespace {

using quarrow::websocket::classify_origin;
using quarrow::websocket::OriginKind;

// value is the whole Origin field text as a handshake carries it. It may hold surrounding
// whitespace, several space-separated origins or arbitrary bytes. kind is the class that
// classify_origin must return for it.
struct OriginCase {
    std::string value;
    OriginKind kind;
};

// Quotes the value so that empty and whitespace-only cases stay visible in failure output.
void PrintTo(const OriginCase& c, std::ostream* os) { *os << '"' << c.value << '"'; }

// One test body is shared by the three instantiations below, NotWeb, Loopback and Foreign, so each
// table row runs as its own test case.
class Origin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(Origin, IsClassifiedByItsSchemeAndHost) {
    EXPECT_EQ(classify_origin(GetParam().value), GetParam().kind);
}

// What local clients send: nothing a web page of another site could send.
INSTANTIATE_TEST_SUITE_P(
    NotWeb, Origin,
    ::testing::Values(OriginCase{"", OriginKind::NotWeb}, OriginCase{" \t ", OriginKind::NotWeb},
                      OriginCase{"null", OriginKind::NotWeb}, OriginCase{"NULL", OriginKind::NotWeb},
                      OriginCase{"file://", OriginKind::NotWeb},
                      OriginCase{"file:///home/user/index.html", OriginKind::NotWeb},
                      OriginCase{"app-webview://1abc2def", OriginKind::NotWeb},
                      OriginCase{"app://./index.html", OriginKind::NotWeb},
                      OriginCase{"chrome-extension://abcdefghijklmnop", OriginKind::NotWeb},
                      OriginCase{"ws://evil.example", OriginKind::NotWeb},
                      OriginCase{"httpx://evil.example", OriginKind::NotWeb},
                      OriginCase{"http", OriginKind::NotWeb}, OriginCase{"evil.example", OriginKind::NotWeb},
                      OriginCase{"://evil.example", OriginKind::NotWeb},
                      OriginCase{"1http://evil.example", OriginKind::NotWeb},
                      OriginCase{"\x01\xff garbage", OriginKind::NotWeb}));

// Pages served from this machine, however the browser or client spells the host.
INSTANTIATE_TEST_SUITE_P(Loopback, Origin,
                         ::testing::Values(OriginCase{"http://127.0.0.1:8000", OriginKind::Loopback},
                                           OriginCase{"http://localhost:3000", OriginKind::Loopback},
                                           OriginCase{"https://localhost", OriginKind::Loopback},
                                           OriginCase{"HTTP://LOCALHOST:3000", OriginKind::Loopback},
                                           OriginCase{"hTTpS://LocalHost", OriginKind::Loopback},
                                           OriginCase{"http://127.255.255.254", OriginKind::Loopback},
                                           OriginCase{"http://127.0.0.1", OriginKind::Loopback},
                                           OriginCase{"http://[::1]:8080", OriginKind::Loopback},
                                           OriginCase{"http://[::1]", OriginKind::Loopback},
                                           OriginCase{"http://[0:0:0:0:0:0:0:1]", OriginKind::Loopback},
                                           OriginCase{"http://[::ffff:7f00:1]", OriginKind::Loopback},
                                           OriginCase{"http://[::FFFF:127.0.0.1]:80", OriginKind::Loopback},
                                           OriginCase{"http://localhost.:3000", OriginKind::Loopback},
                                           OriginCase{"http://127.0.0.1.", OriginKind::Loopback},
                                           OriginCase{"http://localhost:", OriginKind::Loopback},
                                           OriginCase{"http://localhost:3000/", OriginKind::Loopback},
                                           OriginCase{"http://user:pw@127.0.0.1:8000", OriginKind::Loopback},
                                           OriginCase{" \thttp://localhost:3000 ", OriginKind::Loopback},
                                           OriginCase{"null http://localhost", OriginKind::Loopback},
                                           OriginCase{"http://localhost http://[::1]",
                                                      OriginKind::Loopback}));

// Other sites, and http(s) origins that do not name a loopback host cleanly.
INSTANTIATE_TEST_SUITE_P(
    Foreign, Origin,
    ::testing::Values(
        OriginCase{"https://example.org", OriginKind::Foreign},
        OriginCase{"http://other-site.example:8000", OriginKind::Foreign},
        OriginCase{"HTTPS://EXAMPLE.ORG", OriginKind::Foreign},
        // The host comes after the user information, and the name must match whole.
        OriginCase{"http://127.0.0.1@evil.example", OriginKind::Foreign},
        OriginCase{"http://localhost:80@evil.example", OriginKind::Foreign},
        OriginCase{"http://127.0.0.1.evil.example", OriginKind::Foreign},
        OriginCase{"http://localhost.evil.example", OriginKind::Foreign},
        OriginCase{"http://evil.localhost", OriginKind::Foreign},
        OriginCase{"http://localhost..", OriginKind::Foreign},
        OriginCase{"http://localhostx", OriginKind::Foreign},
        // The authority ends where a path, query or fragment begins.
        OriginCase{"http://evil.example/http://localhost", OriginKind::Foreign},
        OriginCase{"http://evil.example#@localhost", OriginKind::Foreign},
        OriginCase{"http://evil.example?@localhost", OriginKind::Foreign},
        OriginCase{"http://evil.example\\@localhost", OriginKind::Foreign},
        // Addresses outside 127.0.0.0/8 or ::1, and spellings that other parsers read otherwise.
        OriginCase{"http://0.0.0.0:8000", OriginKind::Foreign},
        OriginCase{"http://128.0.0.1", OriginKind::Foreign},
        OriginCase{"http://0127.0.0.1", OriginKind::Foreign}, OriginCase{"http://127.1", OriginKind::Foreign},
        OriginCase{"http://2130706433", OriginKind::Foreign},
        OriginCase{"http://0x7f.0.0.1", OriginKind::Foreign},
        OriginCase{"http://127.0.0.256", OriginKind::Foreign},
        OriginCase{"http://127.0.0.1.1", OriginKind::Foreign},
        OriginCase{"http://[::2]", OriginKind::Foreign}, OriginCase{"http://[fe80::1]", OriginKind::Foreign},
        OriginCase{"http://[::1%25lo]", OriginKind::Foreign},
        OriginCase{"http://[::127.0.0.1]", OriginKind::Foreign},
        OriginCase{"http://[::ffff:8.8.8.8]", OriginKind::Foreign},
        OriginCase{"http://[::1", OriginKind::Foreign}, OriginCase{"http://[::1]x", OriginKind::Foreign},
        OriginCase{"http://::1", OriginKind::Foreign},
        // Malformed http origins are not taken as loopback.
        OriginCase{"http://localhost:abc", OriginKind::Foreign},
        OriginCase{"http://localhost:-1", OriginKind::Foreign},
        OriginCase{"http://localhost:3000:4000", OriginKind::Foreign},
        OriginCase{"http:", OriginKind::Foreign}, OriginCase{"http:/localhost", OriginKind::Foreign},
        OriginCase{"http:localhost", OriginKind::Foreign}, OriginCase{"http://", OriginKind::Foreign},
        OriginCase{"http://loca lhost", OriginKind::Foreign},
        OriginCase{"http://localhost,http://evil.example", OriginKind::Foreign},
        // One foreign origin in a list decides.
        OriginCase{"http://localhost https://example.org", OriginKind::Foreign},
        OriginCase{"null https://example.org", OriginKind::Foreign}));

}  // namespace
