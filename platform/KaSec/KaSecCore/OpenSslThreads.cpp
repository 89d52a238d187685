/*
 * Registers, at most once per process, a hook that calls OPENSSL_thread_stop when a platform
 * thread ends its run, freeing that thread's OpenSSL state.
 */
#include "KaSecCore/OpenSslThreads.h"

#include <openssl/crypto.h>
#include <mutex>

#include "KaPaxThread/Thread_t.h"

namespace KaSecCore {

namespace {

void ReleaseState() { OPENSSL_thread_stop(); }

}  // namespace

void OpenSslThreads::ReleaseStateAtThreadEnd() noexcept {
    static std::once_flag once;
    // call_once lets concurrent first calls register exactly one hook.
    std::call_once(once, [] { KaPaxThread::Thread_t::AddEndOfRunHook(&ReleaseState); });
}

}  // namespace KaSecCore
