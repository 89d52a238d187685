/*
 * Wraps a pthread condition variable bound to the monotonic clock and waits on the native handle
 * of a Mutex_t. Failing return codes become IllegalStateError_t for EPERM and EINVAL, and
 * RuntimeException_t otherwise.
 */
#include "KaPaxThread/CondVar_t.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "KaPaxMsg/Exception_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaPaxThread {

namespace {

[[noreturn]] void Fail(const char* what, int rc) {
    std::string text = std::string(what) + ": " + std::strerror(rc);
    // EPERM and EINVAL mark misuse by the caller, such as waiting with a mutex it does not hold,
    // rather than a failing resource.
    if (rc == EPERM || rc == EINVAL) throw KaPaxMsg::IllegalStateError_t(text.c_str());
    throw KaPaxMsg::RuntimeException_t(text.c_str());
}

}  // namespace

CondVar_t::CondVar_t() {
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0) Fail("Cannot create condition", rc);
    // Time-outs must not jump with the wall clock.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    rc = pthread_cond_init(&cond_, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0) Fail("Cannot create condition", rc);
}

CondVar_t::~CondVar_t() { pthread_cond_destroy(&cond_); }

void CondVar_t::Wait(const Mutex_t& mutex) const {
    int rc = pthread_cond_wait(&cond_, mutex.NativeHandle());
    if (rc != 0) Fail("Cannot wait on condition", rc);
}

bool CondVar_t::Wait(const Mutex_t& mutex, int ms) const {
    if (ms < 0) {
        Wait(mutex);
        return true;
    }
    timespec deadline;
    // pthread_cond_timedwait takes an absolute time on the condition's clock, so the deadline is
    // now plus ms, read from CLOCK_MONOTONIC.
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Carries a nanosecond overflow into seconds: ms = 1500 at tv_nsec 700000000 adds 1 s and
    // reaches 1200000000 ns, which becomes 2 s more and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    int rc = pthread_cond_timedwait(&cond_, mutex.NativeHandle(), &deadline);
    if (rc == 0) return true;
    if (rc == ETIMEDOUT) return false;
    Fail("Cannot wait on condition", rc);
}

void CondVar_t::Signal() const { pthread_cond_signal(&cond_); }

void CondVar_t::Broadcast() const { pthread_cond_broadcast(&cond_); }

}  // namespace KaPaxThread
