// A count-down latch: Wait returns once n parties have called Reached; copies share.
#pragma once
#include <memory>

namespace KaPaxThread {

class Barrier_t {
public:
    // n parties to wait for (0: Wait returns at once); negative throws IllegalArgumentError_t.
    explicit Barrier_t(int n = 0);

    // Counts one arrival; arrivals beyond n are ignored.
    void Reached() const;
    // True once n arrivals were counted; false when `ms` (negative: no limit) ran out first.
    bool Wait(int ms = -1) const;
    // Arrivals still missing.
    int GetRemaining() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace KaPaxThread
