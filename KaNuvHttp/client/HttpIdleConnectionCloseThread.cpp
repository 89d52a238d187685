/*
 * Runs one engine's idle-connection sweep on its own thread. The constructor takes a reference on
 * the engine and starts the thread on this object. The thread sleeps one interval, then asks the
 * engine each interval to close unused and timed-out connections. It stops once the engine's
 * reference count falls to 1, meaning this thread is its only holder. It then clears the engine's
 * pointer to it under poolMutex_ and gives up its reference, and Done deletes the object.
 */
#include "KaNuvHttp/client/HttpIdleConnectionCloseThread.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

HttpIdleConnectionCloseThread::HttpIdleConnectionCloseThread(HttpClientImpl* engine, int intervalS)
    : thread_(new KaPaxThread::Thread_t("HttpIdleConnectionCloseThread")), engine_(engine), intervalS_(intervalS) {
    // The reference is taken before Start so the engine exists for the thread's first pass. If
    // Start throws, the reference is returned and the thread object deleted before rethrowing.
    engine_->AddRef();
    try {
        thread_->Start(this);
    } catch (...) {
        engine_->Release();
        delete thread_;
        throw;
    }
}

HttpIdleConnectionCloseThread::~HttpIdleConnectionCloseThread() {
    KaPaxThread::MutexLock_t guard(mutex_);
    delete thread_;
    thread_ = nullptr;
}

void HttpIdleConnectionCloseThread::Run(const KaPaxThread::Thread_t&) { DoAction(); }

void HttpIdleConnectionCloseThread::DoAction() {
    KaPaxThread::Thread_t::Sleep(intervalS_ * 1000);
    while (running_) {
        try {
            engine_->CloseUnusedAndTimedoutConnections(intervalS_);
        } catch (...) {
            // A failed pass changes nothing; the next one tries again.
        }
        KaPaxThread::Thread_t::Sleep(intervalS_ * 1000);
        // The count is checked only after a pass and a sleep, so the thread ends up to about one
        // interval after the last other user lets go.
        if (engine_->GetRefCount() == 1) break;
    }
    {
        // The engine must not delete this object, which the thread still runs on.
        KaPaxThread::MutexLock_t guard(engine_->poolMutex_);
        engine_->m_IdleConnectionCloseThread = nullptr;
    }
    NUV_TRACE(GetHttpClientTracer, 17, "HttpIdleConnectionCloseThread: the engine has no other user; ending");
    // The pointer is cleared before Release, so nothing left on this object refers to the engine
    // once its last reference is given up.
    HttpClientImpl* engine = engine_;
    engine_ = nullptr;
    engine->Release();
}

void HttpIdleConnectionCloseThread::Done(bool) { delete this; }

}  // namespace KaNuvHttp
