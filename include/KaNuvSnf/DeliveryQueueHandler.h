// The delivery queues of one store-and-forward client, one per target host and port, and the
// control of the delivery scheduler that empties them: start, stop (waiting until every queue
// worker has ended), resume, and the scheduler's sleep between two scans.
//
// Locks: the control mutex (start, stop, resume run one at a time), then the stop mutex, then the
// sleep mutex; the queue mutex guards the queues and is never held while another is taken.
#pragma once
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include "KaNuvSnf/DeliveryQueue.h"
#include "KaNuvSnf/IAddDeliveryOrder.h"
#include "KaNuvSnf/IDeliver.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxThread/CondVar_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvSnf {

class DeliveryScheduler;
class IForward;
class SnfStore;

class DeliveryQueueHandler : public IDeliver {
public:
    // The queue order of DELIVERY_QUEUE_METHOD.
    enum QueueMethod : int { Fifo = 0, Priority = 1 };
    // MAX_DELIVERY_THREADS when unset or below 1: queue workers running at once.
    static constexpr int DefaultMaxDeliveryThreads = 5;
    // DELIVERY_INTERVAL when unset or below 1: milliseconds between two scans of the queues.
    static constexpr int DefaultDeliveryIntervalMs = 1000;

    // Reads DELIVERY_QUEUE_METHOD (else the migrated DELIVERY_QUEUING_METHOD), MAX_DELIVERY_THREADS and
    // DELIVERY_INTERVAL: from `configuration`,
    // then "nuv.snf.ext.<component>.<application>", then "nuv.snf". `store` stays the caller's and
    // outlives the handler.
    DeliveryQueueHandler(SnfStore* store, const KaPaxConfig::Configuration_t& configuration);
    // Stops delivery for good (waiting for the workers), then frees the queues.
    ~DeliveryQueueHandler() override;
    DeliveryQueueHandler(const DeliveryQueueHandler&) = delete;
    DeliveryQueueHandler& operator=(const DeliveryQueueHandler&) = delete;

    // Starts delivery through `forwarder` (the caller's; it outlives the delivery), or resumes it
    // after Stop(false). False only when the scheduler thread cannot be started; delivery is then
    // not running and a later Start tries again.
    bool Start(IForward* forwarder);
    // Resumes a stopped delivery: true at once while running, false when it was never started.
    bool Restart();
    // Stops delivery and returns once every queue worker has ended (a worker finishes the order it
    // is sending first). Stop(false) keeps the scheduler thread asleep for a later Start;
    // Stop(true) ends it, and a later Start begins afresh. Always true.
    bool Stop(bool forGood);
    // The same, where the workers that have not ended after `graceMs` have `slow` called once (it
    // cuts their deliveries, so that they end at once), and are then waited for as above.
    bool Stop(bool forGood, int graceMs, const std::function<void()>& slow);
    bool IsStarted() const { return running_.load(); }

    // Files an order under the host and port of its target; false (and nothing filed) when the
    // target store does not know the target.
    bool AddDeliveryOrder(DeliveryQueueMember& order);
    // AddDeliveryOrder for each of `orders` (moved out), each target looked up once and the queues
    // locked once: for the thousands of orders of a refill at start.
    void AddDeliveryOrders(std::vector<DeliveryQueueMember>& orders);
    // Where the store puts the orders it makes (SnfStore::SetDeliveryOrders, FillQueues).
    IAddDeliveryOrder* GetOrderSink() { return &sink_; }
    // Removes every order of every queue (the queues stay); answers how many went. For emptying
    // the buffer while delivery is stopped: the orders name requests that no longer exist.
    unsigned int ClearQueues();
    int GetQueueMethod() const { return queueMethod_; }
    int GetMaxDeliveryThreads() const { return maxDeliveryThreads_; }
    int GetDeliveryInterval() const { return deliveryInterval_; }

    DeliveryQueueMember PopDeliveryOrder(const KaPaxArray::CharArray_t& queueKey) override;
    DeliveryQueueMember PeekDeliveryOrder(const KaPaxArray::CharArray_t& queueKey) override;
    bool PushDeliveryOrder(const KaPaxArray::CharArray_t& queueKey, DeliveryQueueMember& order) override;
    bool IsQueueEmpty(const KaPaxArray::CharArray_t& queueKey) override;
    unsigned int GetSize(const KaPaxArray::CharArray_t& queueKey) override;
    void GetQueueKeys(CharArrayList& keys) override;
    bool IsQueueProcessed(const KaPaxArray::CharArray_t& queueKey) override;
    void SetQueueProcessed(const KaPaxArray::CharArray_t& queueKey, bool processed) override;
    bool ScheduleSleep() override;
    void NotifyStopped() override;

private:
    // Keys compare byte by byte as zero-terminated texts.
    struct KeyLess {
        bool operator()(const KaPaxArray::CharArray_t& a, const KaPaxArray::CharArray_t& b) const noexcept {
            return std::strcmp(a.c_str(), b.c_str()) < 0;
        }
    };
    class OrderSink : public IAddDeliveryOrder {
    public:
        explicit OrderSink(DeliveryQueueHandler& handler) : handler_(handler) {}
        void AddDeliveryOrder(DeliveryQueueMember& order) override { handler_.AddDeliveryOrder(order); }
        void AddDeliveryOrders(std::vector<DeliveryQueueMember>& orders) override {
            handler_.AddDeliveryOrders(orders);
        }

    private:
        DeliveryQueueHandler& handler_;
    };
    using Queues = std::map<KaPaxArray::CharArray_t, std::unique_ptr<DeliveryQueue>, KeyLess>;

    // The queue of `key` (queuesMutex_ held); InvalidKeyException naming `where` when there is none.
    DeliveryQueue& Find(const KaPaxArray::CharArray_t& key, const char* where);

    SnfStore* store_;
    Queues queues_;
    KaPaxThread::Mutex_t queuesMutex_;
    KaPaxThread::Mutex_t controlMutex_;
    KaPaxThread::Mutex_t stopMutex_;
    KaPaxThread::Mutex_t sleepMutex_;
    KaPaxThread::CondVar_t sleepCond_;
    KaPaxThread::CondVar_t stopCond_;
    int maxDeliveryThreads_ = DefaultMaxDeliveryThreads;
    int deliveryInterval_ = DefaultDeliveryIntervalMs;
    int queueMethod_ = Fifo;
    // Under sleepMutex_ (waitingForStop_ changes under stopMutex_ too).
    bool stopForGood_ = false;
    bool waitingForStop_ = false;
    bool stopRequested_ = false;
    // A resume asked the scheduler to scan at once.
    bool wakeUp_ = false;
    // Under controlMutex_; running_ is also read without it.
    std::atomic<bool> running_{false};
    bool neverStarted_ = true;
    DeliveryScheduler* scheduler_ = nullptr;
    OrderSink sink_{*this};
};

}  // namespace KaNuvSnf
