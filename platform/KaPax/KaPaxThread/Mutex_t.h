// A POSIX mutex, optionally recursive; usable with CondVar_t.
#pragma once
#include <pthread.h>

namespace KaPaxThread {

class Mutex_t {
public:
    // A non-recursive mutex reports relocking by its owner (IllegalStateError_t)
    // instead of deadlocking.
    explicit Mutex_t(bool recursive = false);
    ~Mutex_t();
    Mutex_t(const Mutex_t&) = delete;
    Mutex_t& operator=(const Mutex_t&) = delete;

    void Lock() const;
    // Unlocking a mutex the caller does not hold throws IllegalStateError_t.
    void Unlock() const;
    bool TryLock() const;

    pthread_mutex_t* NativeHandle() const noexcept { return &mutex_; }

private:
    mutable pthread_mutex_t mutex_;
};

}  // namespace KaPaxThread
