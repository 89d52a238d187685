// Holds a Mutex_t for a scope; may be released and taken again within it.
#pragma once

namespace KaPaxThread {

class Mutex_t;

class MutexLock_t {
public:
    explicit MutexLock_t(const Mutex_t& mutex);
    ~MutexLock_t();
    MutexLock_t(const MutexLock_t&) = delete;
    MutexLock_t& operator=(const MutexLock_t&) = delete;

    // Each does nothing when the lock is already in that state.
    void Unlock();
    void Lock();
    bool IsLocked() const noexcept { return locked_; }

private:
    const Mutex_t& mutex_;
    bool locked_ = false;
};

}  // namespace KaPaxThread
