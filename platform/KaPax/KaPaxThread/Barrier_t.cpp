/*
 * Counts arrivals down to zero under one mutex and wakes every waiter on the condition variable
 * once the count reaches zero. Copies of a Barrier_t share one Impl through a shared_ptr, so
 * Reached on one copy releases Wait on another.
 */
#include "KaPaxThread/Barrier_t.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "KaPaxMsg/Exception_t.h"

namespace KaPaxThread {

struct Barrier_t::Impl {
    std::mutex mutex;
    std::condition_variable reached;
    int remaining = 0;
};

Barrier_t::Barrier_t(int n) : impl_(std::make_shared<Impl>()) {
    if (n < 0) throw KaPaxMsg::IllegalArgumentError_t("Barrier count must not be negative");
    impl_->remaining = n;
}

void Barrier_t::Reached() const {
    // A woken waiter may destroy this handle at once; our own reference keeps the state alive.
    std::shared_ptr<Impl> impl = impl_;
    std::lock_guard lock(impl->mutex);
    // Once at zero the count stays there, so extra arrivals neither go negative nor notify again.
    if (impl->remaining == 0) return;
    if (--impl->remaining == 0) impl->reached.notify_all();
}

bool Barrier_t::Wait(int ms) const {
    std::unique_lock lock(impl_->mutex);
    auto done = [this] { return impl_->remaining == 0; };
    if (ms < 0) {
        impl_->reached.wait(lock, done);
        return true;
    }
    return impl_->reached.wait_for(lock, std::chrono::milliseconds(ms), done);
}

int Barrier_t::GetRemaining() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->remaining;
}

}  // namespace KaPaxThread
