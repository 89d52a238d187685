#include "KaNuvHttp/dispatcher/DisThread.h"
#include <memory>
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/dispatcher/DisSetThreads.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvHttp {

void DisThread::Launch(const KaPaxNet::SocketSet_t& set, const KaPaxThread::Thread_t::Options_t& options,
                       const char* traceName, std::shared_ptr<DisSetThreads> threads) {
    NUV_TRACE(GetHttpDispTracer, 9, traceName << " constructor");
    std::unique_ptr<DisThread> runnable(new DisThread(set, traceName, std::move(threads)));
    KaPaxThread::Thread_t thread(runnable.get(), ThreadName, options);
    thread.Start();
    // From here on the thread owns the runnable and deletes it in Done.
    runnable.release();
}

void DisThread::Run(const KaPaxThread::Thread_t&) {
    for (;;) {
        try {
            if (!set_.Wait()) break;
            // A thread started in place of one a long call held: the set has one more than it needs.
            if (threads_ && threads_->LeaveIfSurplus()) return;
            continue;
        } catch (const KaPaxMsg::Exception_t& e) {
            NUV_TRACE(GetHttpDispTracer, 4, traceName_ << ": Caught exception in Run(): " << e.what());
        } catch (...) {
            NUV_TRACE(GetHttpDispTracer, 4, traceName_ << ": Caught exception in Run()");
        }
        if (set_.IsClosed()) break;
        KaPaxThread::Thread_t::Sleep(FailurePauseMs);
    }
    // The set closed: a thread that was started in place of a held call gives its place back.
    if (threads_) threads_->Left();
}

void DisThread::Done(bool) { delete this; }

}  // namespace KaNuvHttp
