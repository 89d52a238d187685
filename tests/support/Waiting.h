// Bounded waits for tests of blocking calls: a test that expects a call to block
// looks for a while and moves on, it never hangs.
#pragma once
#include <chrono>
#include <future>

namespace KaNuvTest {

// True when the future is still pending after `d`.
template <class T>
bool StillBlocked(std::future<T>& f, std::chrono::milliseconds d = std::chrono::milliseconds(100)) {
    return f.wait_for(d) == std::future_status::timeout;
}

}  // namespace KaNuvTest
