// Bounded waits for tests of blocking calls: a test that expects a call to block
// looks for a while and moves on, it never hangs.
#pragma once
#include <chrono>
#include <future>
#include <thread>

namespace KaNuvTest {

// True when the future is still pending after `d`.
template <class T>
bool StillBlocked(std::future<T>& f, std::chrono::milliseconds d = std::chrono::milliseconds(100)) {
    return f.wait_for(d) == std::future_status::timeout;
}

// Looks at `condition` every few milliseconds until it holds or `limitMs` have passed; whether it held.
template <class F>
bool WaitFor(F condition, int limitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace KaNuvTest
