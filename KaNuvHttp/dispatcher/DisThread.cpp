#include "KaNuvHttp/dispatcher/DisThread.h"
#include <memory>
#include "KaNuvCore/TraceSite.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvHttp {

void DisThread::Launch(const KaPaxNet::SocketSet_t& set, const KaPaxThread::Thread_t::Options_t& options,
                       const char* traceName) {
    NUV_TRACE(GetHttpDispTracer, 9, traceName << " constructor");
    std::unique_ptr<DisThread> runnable(new DisThread(set, traceName));
    KaPaxThread::Thread_t thread(runnable.get(), ThreadName, options);
    thread.Start();
    // From here on the thread owns the runnable and deletes it in Done.
    runnable.release();
}

void DisThread::Run(const KaPaxThread::Thread_t&) {
    for (;;) {
        try {
            if (!set_.Wait()) return;
            continue;
        } catch (const KaPaxMsg::Exception_t& e) {
            NUV_TRACE(GetHttpDispTracer, 4, traceName_ << ": Caught exception in Run(): " << e.what());
        } catch (...) {
            NUV_TRACE(GetHttpDispTracer, 4, traceName_ << ": Caught exception in Run()");
        }
        if (set_.IsClosed()) return;
        KaPaxThread::Thread_t::Sleep(FailurePauseMs);
    }
}

void DisThread::Done(bool) { delete this; }

}  // namespace KaNuvHttp
