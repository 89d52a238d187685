// Timing of small kept-alive exchanges for the tests that no exchange waits for the
// peer's delayed acknowledgement (Nagle's rule), which costs at least 40 ms on Linux.
#pragma once
#include <algorithm>
#include <chrono>
#include <vector>

namespace KaNuvHttpTest {

// Exchanges timed per run. A stall delays every exchange of a kept-alive connection, so the
// median shows it; a median is robust against the odd slow exchange of a loaded machine.
constexpr int TimedExchanges = 20;
// Well below the 40 ms of a stall, well above a stall-free exchange (about 1 ms, and a few
// under the sanitizers on a busy machine).
constexpr double StallFreeMedianMs = 25.0;

// The median in milliseconds of `TimedExchanges` runs of `exchange`.
template <class F>
double MedianExchangeMs(F exchange) {
    std::vector<double> ms;
    for (int i = 0; i < TimedExchanges; ++i) {
        const auto start = std::chrono::steady_clock::now();
        exchange();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace KaNuvHttpTest
