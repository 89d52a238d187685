// A queue worker (thread "KaNuvSnf.QueueWorker"): takes the orders of one delivery queue in turn,
// asks the store whether each may go now, sends it through the forwarder, records the target's
// outcome and, in RC mode, hands the response to the application. It ends when the queue is
// empty, the target cannot be reached, after repeated answers to retry later, or when told to
// stop; it then deletes itself.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxStr/String_t.h"
#include "KaPaxThread/Runnable_i.h"

namespace KaNuvHttp {
class HttpInputResponse;
}
namespace KaPaxNet {
class URI_t;
}

namespace KaNuvSnf {

class DeliveryScheduler;
class IDeliver;
class IForward;
class IForwardStored;
class INotify;
class SnfStore;

class QueueWorker : public KaPaxThread::Runnable_i {
public:
    static constexpr char ThreadName[] = "KaNuvSnf.QueueWorker";
    // How often a request that the application is still writing (or holds open) is asked again
    // while it stays at the head of its queue.
    static constexpr int BusyPollMs = 200;
    // "Retry later" answers one worker run takes before it leaves its queue to the next scan: the
    // run ends on the answer after this many.
    static constexpr int MaxRetryLaterAnswers = 6;

    QueueWorker(SnfStore* store, IForward* forwarder, IDeliver* deliver, DeliveryScheduler* scheduler);
    ~QueueWorker() override;
    QueueWorker(const QueueWorker&) = delete;
    QueueWorker& operator=(const QueueWorker&) = delete;

    void SetQueueKey(const KaPaxArray::CharArray_t& queueKey) { queueKey_ = queueKey; }
    const KaPaxArray::CharArray_t& GetQueueKey() const { return queueKey_; }
    // Ends the run before its next order.
    void Stop() { stopRequested_.store(true); }
    void Run(const KaPaxThread::Thread_t& thread) override;
    // Clears the queue's processed mark, gives the slot back and deletes the worker.
    void Done(bool normalEnd) override;

    // In RC mode with a handler: the handler gets the response of a finished attempt. The response
    // is closed afterwards (also when the handler throws; its exception passes on).
    void NotifyApp(INotify* handler, unsigned int rid, KaNuvHttp::HttpInputResponse& response,
                   const KaPaxNet::URI_t& target);
    // Whether an expiry time (seconds since 1970; 0 for none) has come.
    static bool IsExpired(int64_t expiryTime);

private:
    // Reads the body of the order at the head of the queue into the spare prefetch slot, when the
    // store would let its delivery start now. Never throws: a body not read ahead is read later.
    void ReadAhead(const KaPaxStr::String_t& path) noexcept;

    SnfStore* store_;
    IForward* forwarder_;
    // The forwarder's sending of a body read beforehand; null for a forwarder without it, whose
    // file slots are used then.
    IForwardStored* stored_;
    IDeliver* deliver_;
    DeliveryScheduler* scheduler_;
    KaPaxArray::CharArray_t queueKey_;
    std::atomic<bool> stopRequested_{false};
    bool rcMode_;
    // The body read ahead for the order now handled, and the spare slot for the next one.
    struct Prefetch;
    std::unique_ptr<Prefetch> prefetch_;
};

}  // namespace KaNuvSnf
