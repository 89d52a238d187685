// Timing of small kept-alive exchanges for the tests that no exchange waits for the
// peer's delayed acknowledgement (Nagle's rule), which costs at least 40 ms on Linux.
//
// An exchange under test is timed against a reference exchange on the same connection that
// leaves in a single write each way and so cannot stall: the two alternate, a loaded machine
// slows both alike, and the median of the differences shows a stall whatever the load.
#pragma once
#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace KaNuvHttpTest {

// The shortest wait for a delayed acknowledgement on Linux: what a stall adds to an exchange.
constexpr double StallMs = 40.0;
// Pairs of exchanges timed per run: a stall delays every exchange of a kept-alive connection,
// so the median difference shows it, while the odd exchange slowed by the machine does not.
constexpr int TimedPairs = 24;

inline double MsOf(const std::function<void()>& exchange) {
    const auto start = std::chrono::steady_clock::now();
    exchange();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The median of how many milliseconds `tested` took longer than `reference`, over
// `TimedPairs` pairs run one right after the other, their order alternating.
inline double MedianExtraMs(const std::function<void()>& tested, const std::function<void()>& reference) {
    std::vector<double> extra;
    for (int i = 0; i < TimedPairs; ++i) {
        const double first = MsOf(i % 2 == 0 ? tested : reference);
        const double second = MsOf(i % 2 == 0 ? reference : tested);
        extra.push_back(i % 2 == 0 ? first - second : second - first);
    }
    std::sort(extra.begin(), extra.end());
    return extra[extra.size() / 2];
}

}  // namespace KaNuvHttpTest
