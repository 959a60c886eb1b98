// The memory of another process as the kernel reports it, for end-to-end
// tests that check that the server's memory comes back after a peak.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace quarrow::testing {

struct ProcessMemory {
    std::size_t rss_kib = 0;   // VmRSS: resident now
    std::size_t peak_kib = 0;  // VmHWM: the most ever resident
};

inline std::optional<ProcessMemory> process_memory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return std::nullopt;
    ProcessMemory m;
    bool rss = false, peak = false;
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string name;
        std::size_t kib = 0;
        fields >> name >> kib;
        if (name == "VmRSS:") rss = true, m.rss_kib = kib;
        if (name == "VmHWM:") peak = true, m.peak_kib = kib;
    }
    if (!rss || !peak) return std::nullopt;
    return m;
}

// Waits until the process's resident memory is at most `kib`; the last
// reading either way.
inline std::optional<ProcessMemory> wait_rss_at_most(pid_t pid, std::size_t kib,
                                                     std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto m = process_memory(pid);
        if (!m || m->rss_kib <= kib || std::chrono::steady_clock::now() > deadline) return m;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace quarrow::testing
