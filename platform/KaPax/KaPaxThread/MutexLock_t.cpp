/*
 * Pairs Lock and Unlock of a Mutex_t with a locked_ flag, so the destructor unlocks only what this
 * object still holds.
 */
#include "KaPaxThread/MutexLock_t.h"

#include "KaPaxThread/Mutex_t.h"

namespace KaPaxThread {

MutexLock_t::MutexLock_t(const Mutex_t& mutex) : mutex_(mutex) {
    mutex_.Lock();
    locked_ = true;
}

MutexLock_t::~MutexLock_t() {
    if (locked_) {
        // A destructor must not throw, so unlock errors are dropped.
        try {
            mutex_.Unlock();
        } catch (...) {
        }
    }
}

void MutexLock_t::Unlock() {
    if (!locked_) return;
    mutex_.Unlock();
    locked_ = false;
}

void MutexLock_t::Lock() {
    if (locked_) return;
    mutex_.Lock();
    locked_ = true;
}

}  // namespace KaPaxThread
