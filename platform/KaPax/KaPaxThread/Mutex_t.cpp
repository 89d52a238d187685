/*
 * Wraps a pthread mutex, recursive or error-checking, and turns every failing return code into an
 * exception. EDEADLK and EPERM, the codes of misuse by the owner, become IllegalStateError_t.
 */
#include "KaPaxThread/Mutex_t.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "KaPaxMsg/Exception_t.h"

namespace KaPaxThread {

namespace {

[[noreturn]] void Fail(const char* what, int rc) {
    std::string text = std::string(what) + ": " + std::strerror(rc);
    if (rc == EDEADLK || rc == EPERM) throw KaPaxMsg::IllegalStateError_t(text.c_str());
    throw KaPaxMsg::RuntimeException_t(text.c_str());
}

}  // namespace

Mutex_t::Mutex_t(bool recursive) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) Fail("Cannot create mutex", rc);
    // The error-checking type makes relocking by the owner return EDEADLK and unlocking by a
    // non-owner return EPERM, instead of deadlocking or leaving the result undefined.
    pthread_mutexattr_settype(&attr, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ERRORCHECK);
    rc = pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) Fail("Cannot create mutex", rc);
}

Mutex_t::~Mutex_t() { pthread_mutex_destroy(&mutex_); }

void Mutex_t::Lock() const {
    int rc = pthread_mutex_lock(&mutex_);
    if (rc != 0) Fail("Cannot lock mutex", rc);
}

void Mutex_t::Unlock() const {
    int rc = pthread_mutex_unlock(&mutex_);
    if (rc != 0) Fail("Cannot unlock mutex", rc);
}

bool Mutex_t::TryLock() const {
    int rc = pthread_mutex_trylock(&mutex_);
    if (rc == 0) return true;
    // EBUSY means another holder has the mutex; it is the only refusal that is not an error.
    if (rc == EBUSY) return false;
    Fail("Cannot lock mutex", rc);
}

}  // namespace KaPaxThread
