// Running the stand-in clients and reading what the server and its peers
// printed, for end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace quarrow::testing {

// Waits until the process's standard output holds `text`.
inline bool wait_out(ChildProcess& p, const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (p.out().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        p.pump(std::chrono::milliseconds(20));
    }
    return true;
}

inline std::size_t count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1))
        ++n;
    return n;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The JSON messages a client received, in order (decoded tile lines left out).
inline std::vector<std::string> json_lines(const std::string& out) {
    std::vector<std::string> got;
    for (auto& l : lines(out))
        if (l.rfind("{", 0) == 0) got.push_back(l);
    return got;
}

// The received messages of one kind, in order.
inline std::vector<std::string> of_kind(const std::string& out, const std::string& kind) {
    std::vector<std::string> got;
    for (auto& l : json_lines(out))
        if (l.rfind("{\"kind\":\"" + kind + "\"", 0) == 0) got.push_back(l);
    return got;
}

// Whether `texts` occur in `haystack` in this order.
inline ::testing::AssertionResult in_order(const std::string& haystack,
                                           const std::vector<std::string>& texts) {
    std::size_t pos = 0;
    for (const auto& t : texts) {
        auto at = haystack.find(t, pos);
        if (at == std::string::npos) {
            return ::testing::AssertionFailure() << "missing (in order): " << t << "\n--- in:\n" << haystack;
        }
        pos = at + t.size();
    }
    return ::testing::AssertionSuccess();
}

// A "simulateTestbenches" request; `simulations` is the JSON list of patterns.
inline std::string simulate_testbenches(const std::string& root, const std::string& config,
                                        const std::string& simulations) {
    return R"({"kind":"simulateTestbenches","workspaceRoot":")" + root + R"(","configPath":")" + config +
           R"(","simulations":)" + simulations + "}";
}

// Runs a stand-in client to its end; its exit code (-1 when it did not end in time).
inline int run_client(ChildProcess& c, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto code = c.wait(timeout);
    EXPECT_TRUE(code.has_value()) << c.err();
    return code.value_or(-1);
}

// The client id the front-end stand-in reports on standard error ("client_id 8c68").
inline std::string client_id_of(ChildProcess& c) {
    const std::string marker = " client_id ";
    for (int i = 0; i < 100 && c.err().find(marker) == std::string::npos; ++i)
        c.pump(std::chrono::milliseconds(20));
    auto at = c.err().find(marker);
    if (at == std::string::npos || at + marker.size() + 4 > c.err().size()) return "????";
    return c.err().substr(at + marker.size(), 4);
}

}  // namespace quarrow::testing
