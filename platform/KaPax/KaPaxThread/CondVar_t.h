// A condition variable over Mutex_t, timed on the monotonic clock.
#pragma once
#include <pthread.h>

namespace KaPaxThread {

class Mutex_t;

class CondVar_t {
public:
    CondVar_t();
    ~CondVar_t();
    CondVar_t(const CondVar_t&) = delete;
    CondVar_t& operator=(const CondVar_t&) = delete;

    // The caller holds `mutex` (a recursive one exactly once); it is released while
    // waiting and held again on return. Wakeups may be spurious: wait in a loop on a predicate.
    void Wait(const Mutex_t& mutex) const;
    // At most `ms` milliseconds (negative waits without limit); false on time-out.
    bool Wait(const Mutex_t& mutex, int ms) const;
    void Signal() const;
    void Broadcast() const;

private:
    mutable pthread_cond_t cond_;
};

}  // namespace KaPaxThread
