#include "KaNuvSnf/DeliveryScheduler.h"
#include <strings.h>
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvSnf/CharArrayList.h"
#include "KaNuvSnf/IDeliver.h"
#include "KaNuvSnf/QueueWorker.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxThread/MutexLock_t.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvSnf {

using KaPaxArray::CharArray_t;
using KaPaxThread::MutexLock_t;

DeliveryScheduler::DeliveryScheduler(SnfStore* store, IForward* forwarder, IDeliver* deliver, int maxDeliveryThreads)
    : store_(store), forwarder_(forwarder), deliver_(deliver), slots_(maxDeliveryThreads) {}

void DeliveryScheduler::Stop(bool forGood) {
    if (forGood) stopForGood_.store(true);
    stopRequested_.store(true);
}

void DeliveryScheduler::Run(const KaPaxThread::Thread_t&) {
    // Only a stop for good ends the loop: the handler counts on this thread to acknowledge every
    // stop, and on the scheduler being there until the last one.
    while (!stopForGood_.load()) {
        try {
            // Taken before the workers are stopped: a stop asked for meanwhile is seen on the next turn.
            if (stopRequested_.exchange(false))
                StopQueueWorkers();
            else
                Scan();
            deliver_->ScheduleSleep();
        } catch (const KaPaxMsg::Exception_t& e) {
            NUV_TRACE(GetSnfDelModTracer, 1, "Caught exception: " << e.what());
        } catch (...) {
            NUV_TRACE(GetSnfDelModTracer, 1, "Caught unknown exception");
        }
    }
}

void DeliveryScheduler::Done(bool) {
    // After the acknowledgement the handler may be gone: nothing of it is touched any more.
    StopQueueWorkers();
    delete this;
}

void DeliveryScheduler::Scan() {
    CharArrayList keys;
    deliver_->GetQueueKeys(keys);
    for (keys.Reset(); !keys.IsAtEnd() && !StopPending(); keys.Next()) {
        const CharArray_t& key = keys.GetCurrent();
        if (deliver_->IsQueueEmpty(key) || deliver_->IsQueueProcessed(key) || IsQueueWorkerPresent(key)) continue;
        try {
            StartQueueWorker(key);
        } catch (const KaPaxMsg::Exception_t& e) {
            NUV_TRACE(GetSnfDelModTracer, 1, "Caught exception: " << e.what());
        } catch (...) {
            NUV_TRACE(GetSnfDelModTracer, 1, "Caught unknown exception");
        }
    }
}

bool DeliveryScheduler::IsQueueWorkerPresent(const CharArray_t& queueKey) {
    MutexLock_t lock(mutex_);
    for (const QueueWorker* worker : workers_) {
        if (strcasecmp(worker->GetQueueKey().c_str(), queueKey.c_str()) == 0) return true;
    }
    return false;
}

bool DeliveryScheduler::StartQueueWorker(const CharArray_t& queueKey) {
    while (!slots_.Wait(SlotWaitSliceMs)) {
        if (StopPending()) return false;
    }
    QueueWorker* worker = nullptr;
    bool marked = false;
    try {
        deliver_->SetQueueProcessed(queueKey, true);
        marked = true;
        KaPaxThread::Thread_t thread(QueueWorker::ThreadName);
        worker = new QueueWorker(store_, forwarder_, deliver_, this);
        worker->SetQueueKey(queueKey);
        MutexLock_t lock(mutex_);
        // Started under the lock: the worker's end waits for it, so it is always found in the set.
        StartWorkerThread(thread, worker);
        workers_.insert(worker);
        ++count_;
    } catch (...) {
        // The worker never ran: its slot comes back, and the next scan tries the queue again.
        delete worker;
        slots_.Post();
        if (marked) KaNuvCore::Quietly([&] { deliver_->SetQueueProcessed(queueKey, false); });
        throw;
    }
    return true;
}

void DeliveryScheduler::StartWorkerThread(KaPaxThread::Thread_t& thread, QueueWorker* worker) { thread.Start(worker); }

void DeliveryScheduler::StopQueueWorkers() {
    MutexLock_t lock(mutex_);
    if (count_ > 0) {
        stopBarrier_ = KaPaxThread::Barrier_t(count_);
        stopping_ = true;
        for (QueueWorker* worker : workers_) worker->Stop();
        KaPaxThread::Barrier_t barrier = stopBarrier_;
        lock.Unlock();
        // No time limit: a worker finishes the order it is sending first.
        barrier.Wait();
        // The last worker reports under the lock: once it is ours again, none of them is still in it.
        lock.Lock();
        stopping_ = false;
    }
    lock.Unlock();
    deliver_->NotifyStopped();
}

void DeliveryScheduler::WorkerEnded(QueueWorker* worker) {
    slots_.Post();
    MutexLock_t lock(mutex_);
    if (workers_.erase(worker) > 0) --count_;
    if (stopping_) stopBarrier_.Reached();
}

}  // namespace KaNuvSnf
