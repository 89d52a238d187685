// A counting semaphore; copies share the same count.
#pragma once
#include <memory>

namespace KaPaxThread {

class Semaphore_t {
public:
    // A negative initial count throws IllegalArgumentError_t.
    explicit Semaphore_t(int initial = 0);

    void Wait() const;
    // At most `ms` milliseconds; 0 only tries, negative waits without limit. False on time-out.
    bool Wait(int ms) const;
    // Throws RuntimeException_t when the count would overflow.
    void Post() const;
    int GetValue() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace KaPaxThread
