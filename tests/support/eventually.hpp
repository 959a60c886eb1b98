// Waits for a condition that another thread brings about, polling.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quarrow::testing {

// Whether `done` held within `timeout`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace quarrow::testing
