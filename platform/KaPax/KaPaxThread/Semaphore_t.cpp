/*
 * Keeps a count under a mutex: Wait blocks until the count is positive and takes one, and Post
 * adds one and wakes one waiter. Copies share the Impl, so a Post on any copy serves a Wait on
 * another.
 */
#include "KaPaxThread/Semaphore_t.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "KaPaxMsg/Exception_t.h"

namespace KaPaxThread {

struct Semaphore_t::Impl {
    std::mutex mutex;
    std::condition_variable posted;
    int count = 0;
};

Semaphore_t::Semaphore_t(int initial) : impl_(std::make_shared<Impl>()) {
    if (initial < 0) throw KaPaxMsg::IllegalArgumentError_t("Semaphore count must not be negative");
    impl_->count = initial;
}

void Semaphore_t::Wait() const {
    std::unique_lock lock(impl_->mutex);
    // The predicate form checks the count again after every wakeup, so a spurious wakeup, or a
    // waiter that lost the race to another, keeps waiting.
    impl_->posted.wait(lock, [this] { return impl_->count > 0; });
    --impl_->count;
}

bool Semaphore_t::Wait(int ms) const {
    if (ms < 0) {
        Wait();
        return true;
    }
    std::unique_lock lock(impl_->mutex);
    if (!impl_->posted.wait_for(lock, std::chrono::milliseconds(ms), [this] { return impl_->count > 0; })) return false;
    --impl_->count;
    return true;
}

void Semaphore_t::Post() const {
    // A woken waiter may destroy this handle at once; our own reference keeps the state alive.
    std::shared_ptr<Impl> impl = impl_;
    {
        std::lock_guard lock(impl->mutex);
        if (impl->count == INT_MAX) throw KaPaxMsg::RuntimeException_t("Semaphore count overflow");
        ++impl->count;
    }
    // Notified after the lock is released, so the woken waiter need not block on the mutex; one
    // Post frees one unit, so one wakeup suffices.
    impl->posted.notify_one();
}

int Semaphore_t::GetValue() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->count;
}

}  // namespace KaPaxThread
