// The delivery scheduler of one store-and-forward client (thread "KaNuvSnf.DeliveryScheduler"):
// scans the delivery queues every delivery interval and starts a queue worker for each queue that
// has orders and nobody working on it, never more than MAX_DELIVERY_THREADS at once; on a stop it
// stops every worker and waits for them. It deletes itself when its thread ends.
#pragma once
#include <atomic>
#include <set>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxThread/Barrier_t.h"
#include "KaPaxThread/Mutex_t.h"
#include "KaPaxThread/Runnable_i.h"
#include "KaPaxThread/Semaphore_t.h"

namespace KaNuvSnf {

class IDeliver;
class IForward;
class QueueWorker;
class SnfStore;

class DeliveryScheduler : public KaPaxThread::Runnable_i {
public:
    static constexpr char ThreadName[] = "KaNuvSnf.DeliveryScheduler";
    // While every worker slot is taken the scheduler waits for one in slices this long, so that a
    // stop never waits for a queue to run empty.
    static constexpr int SlotWaitSliceMs = 50;

    DeliveryScheduler(SnfStore* store, IForward* forwarder, IDeliver* deliver, int maxDeliveryThreads);
    ~DeliveryScheduler() override = default;

    // Asks the scan loop to stop every worker (and, for good, to end).
    void Stop(bool forGood);
    void Run(const KaPaxThread::Thread_t& thread) override;
    // Stops the workers, acknowledges the stop and deletes the scheduler.
    void Done(bool normalEnd) override;

    // Whether a running worker holds `queueKey`, compared without regard to case.
    bool IsQueueWorkerPresent(const KaPaxArray::CharArray_t& queueKey);
    // Takes a worker slot and starts a worker on the queue; false, with nothing taken, when a stop
    // came first. A worker that cannot start gives its slot back and leaves the queue to the next
    // scan; the exception passes on.
    bool StartQueueWorker(const KaPaxArray::CharArray_t& queueKey);
    // Stops every worker, waits until all have ended, then tells `deliver` (NotifyStopped).
    void StopQueueWorkers();
    // Called by a worker as it ends: its slot comes back.
    void WorkerEnded(QueueWorker* worker);
    // Worker slots not taken.
    int FreeSlots() const { return slots_.GetValue(); }

protected:
    // Starts the thread of a new worker (tests make it fail).
    virtual void StartWorkerThread(KaPaxThread::Thread_t& thread, QueueWorker* worker);

private:
    void Scan();
    bool StopPending() const { return stopRequested_.load() || stopForGood_.load(); }

    std::set<QueueWorker*> workers_;
    SnfStore* store_;
    IForward* forwarder_;
    IDeliver* deliver_;
    int count_ = 0;
    KaPaxThread::Mutex_t mutex_;
    KaPaxThread::Semaphore_t slots_;
    KaPaxThread::Barrier_t stopBarrier_;
    std::atomic<bool> stopForGood_{false};
    std::atomic<bool> stopRequested_{false};
    bool stopping_ = false;
};

}  // namespace KaNuvSnf
