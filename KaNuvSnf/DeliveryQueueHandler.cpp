/*
 * Keeps one queue of delivery orders per target "host:port" key, with the queue method, thread
 * count and interval read from SnfConfigLevels, and starts, pauses and stops one DeliveryScheduler
 * thread. Producers add orders under queuesMutex_; the keyed accessors peek, pop, push back and
 * flag queues under the same lock. Start and Stop run under controlMutex_. The scheduler waits in
 * ScheduleSleep on sleepCond_, and a stop waits on stopCond_ until NotifyStopped acknowledges it.
 * The locks are always taken in the order control, stop, sleep.
 */
#include "KaNuvSnf/DeliveryQueueHandler.h"
#include <chrono>
#include <strings.h>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvSnf/DeliveryScheduler.h"
#include "KaNuvSnf/InvalidKeyException.h"
#include "KaNuvSnf/SnfConfigLevels.h"
#include "KaNuvSnf/SnfStore.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxThread/MutexLock_t.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvSnf {

using KaNuvCore::Messages;
using KaPaxArray::CharArray_t;
using KaPaxThread::MutexLock_t;

namespace {

int QueueMethodOf(const KaPaxStr::String_t& text) {
    // Null, empty or any text but "PRIORITY" (case ignored) gives Fifo: "priority" gives Priority,
    // "LIFO" gives Fifo.
    if (text.IsNull() || text.IsEmpty()) return DeliveryQueueHandler::Fifo;
    return strcasecmp(text.Std().c_str(), "PRIORITY") == 0 ? DeliveryQueueHandler::Priority
                                                           : DeliveryQueueHandler::Fifo;
}

// Values below 1 take the fallback: MAX_DELIVERY_THREADS of 0 or -3 gives
// DefaultMaxDeliveryThreads.
int AtLeastOne(int value, int fallback) { return value < 1 ? fallback : value; }

}  // namespace

DeliveryQueueHandler::DeliveryQueueHandler(SnfStore* store, const KaPaxConfig::Configuration_t& configuration)
    : store_(store) {
    const SnfConfigLevels levels = SnfConfigLevels::Open(configuration);
    // The configuration migration writes the older name: it is read when the current one is set nowhere.
    KaPaxStr::String_t method = levels.Value("DELIVERY_QUEUE_METHOD");
    if (method.IsEmpty()) method = levels.Value("DELIVERY_QUEUING_METHOD");
    queueMethod_ = QueueMethodOf(method);
    maxDeliveryThreads_ = AtLeastOne(levels.Int("MAX_DELIVERY_THREADS"), DefaultMaxDeliveryThreads);
    deliveryInterval_ = AtLeastOne(levels.Int("DELIVERY_INTERVAL"), DefaultDeliveryIntervalMs);
}

DeliveryQueueHandler::~DeliveryQueueHandler() {
    // A stop for good waits for the scheduler's acknowledgement before the mutexes and conditions
    // it shares go away.
    KaNuvCore::Quietly([this] { Stop(true); });
}

bool DeliveryQueueHandler::Start(IForward* forwarder) {
    MutexLock_t control(controlMutex_);
    if (running_.load()) return true;
    // A first start, or one after a stop for good, makes a new scheduler and thread; otherwise a
    // paused scheduler is resumed.
    if (neverStarted_) {
        neverStarted_ = false;
        running_.store(true);
        DeliveryScheduler* scheduler = nullptr;
        try {
            scheduler = new DeliveryScheduler(store_, forwarder, this, maxDeliveryThreads_);
            KaPaxThread::Thread_t thread(DeliveryScheduler::ThreadName);
            thread.Start(scheduler);
        } catch (const KaPaxMsg::Exception_t& e) {
            NUV_TRACE(GetSnfDelModTracer, 1, "Caught exception: " << e.what());
            // No thread runs it: nothing would ever acknowledge a stop. The next Start tries again.
            delete scheduler;
            running_.store(false);
            neverStarted_ = true;
            return false;
        }
        // Set only once the thread has started, so Stop treats a failed start as nothing to stop.
        scheduler_ = scheduler;
        return true;
    }
    MutexLock_t sleep(sleepMutex_);
    // Clearing stopRequested_ ends the pause loop in ScheduleSleep, and wakeUp_ also cuts short a
    // sleep the scheduler has not begun yet.
    stopRequested_ = false;
    wakeUp_ = true;
    running_.store(true);
    sleepCond_.Signal();
    return true;
}

bool DeliveryQueueHandler::Restart() {
    {
        MutexLock_t control(controlMutex_);
        if (running_.load()) return true;
        // Restart only resumes a paused scheduler and never creates one, so the null forwarder
        // below never reaches a new DeliveryScheduler.
        if (neverStarted_) return false;
    }
    return Start(nullptr);
}

bool DeliveryQueueHandler::Stop(bool forGood) { return Stop(forGood, -1, nullptr); }

bool DeliveryQueueHandler::Stop(bool forGood, int graceMs, const std::function<void()>& slow) {
    MutexLock_t control(controlMutex_);
    // Without a scheduler there is nothing to stop; a paused one is stopped again only for good.
    if (!scheduler_ || (!running_.load() && !forGood)) return true;
    {
        // waitingForStop_ is set while stopMutex_ is held, and NotifyStopped needs that lock,
        // which the waits below release: the acknowledgement cannot come between setting the flag
        // and waiting for it.
        MutexLock_t stop(stopMutex_);
        {
            MutexLock_t sleep(sleepMutex_);
            stopRequested_ = true;
            stopForGood_ = forGood;
            waitingForStop_ = true;
            scheduler_->Stop(forGood);
            sleepCond_.Signal();
        }
        // Only with a grace period and a callback: graceMs 5000 waits up to 5 s, then calls slow
        // if no acknowledgement came, then waits without limit. graceMs 0 calls slow at once, and
        // the one-argument Stop (-1) skips this step.
        if (slow && graceMs >= 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
            for (;;) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                        .count();
                if (!waitingForStop_ || left <= 0) break;
                // The time left is worked out again after every wake, so an early or spurious wake
                // does not stretch the deadline.
                stopCond_.Wait(stopMutex_, static_cast<int>(left));
            }
            // The cut takes no lock of the workers' and waits for nothing: safe under stopMutex_.
            if (waitingForStop_) slow();
        }
        while (waitingForStop_) stopCond_.Wait(stopMutex_);
    }
    // Cleared only after the acknowledgement, so a Start during a stop is held off by
    // controlMutex_ and never sees a half-stopped scheduler.
    running_.store(false);
    if (forGood) {
        // The scheduler has ended (it deletes itself); a later Start begins afresh.
        scheduler_ = nullptr;
        neverStarted_ = true;
        // Left set, stopForGood_ would make the next scheduler's ScheduleSleep return at once on
        // every call.
        MutexLock_t sleep(sleepMutex_);
        stopRequested_ = false;
        stopForGood_ = false;
    }
    return true;
}

namespace {

// The queue key of a target ("host:port"); false when the store does not know the target.
bool QueueKeyOf(SnfStore& store, unsigned int targetUid, std::string& key) {
    KaPaxNet::URI_t uri;
    KaPaxStr::String_t targetId;
    // Targets with the same host and port share one queue: host h1 and port 8080 give "h1:8080".
    if (!store.GetURI(targetUid, uri, targetId)) return false;
    key = uri.GetHost().Std() + ":" + uri.GetPort().Std();
    return true;
}

}  // namespace

bool DeliveryQueueHandler::AddDeliveryOrder(DeliveryQueueMember& order) {
    std::string key;
    // An order for a target the store does not know is not queued.
    if (!QueueKeyOf(*store_, order.targetUid, key)) return false;
    order.orderByPriority = queueMethod_;
    MutexLock_t lock(queuesMutex_);
    // operator[] leaves a null slot for a new key; the next line fills it.
    std::unique_ptr<DeliveryQueue>& queue = queues_[CharArray_t(key)];
    if (!queue) queue = std::make_unique<DeliveryQueue>();
    queue->orders.push(order);
    // Also while a worker holds the queue: the scheduler keeps a second one away by its own check.
    queue->processed = false;
    return true;
}

void DeliveryQueueHandler::AddDeliveryOrders(std::vector<DeliveryQueueMember>& orders) {
    // Each target's queue key, looked up once, and its count of orders; a target the store does
    // not know gets no order.
    struct Target {
        std::optional<std::string> key;
        size_t count = 0;
    };
    std::map<unsigned int, Target> targets;
    for (DeliveryQueueMember& order : orders) {
        // Each distinct target is looked up in the store once: 100 orders for 2 targets make 2
        // lookups.
        auto [it, added] = targets.try_emplace(order.targetUid);
        if (added) {
            std::string key;
            if (QueueKeyOf(*store_, order.targetUid, key)) it->second.key = std::move(key);
        }
        ++it->second.count;
        order.orderByPriority = queueMethod_;
    }
    std::map<std::string, size_t> counts;
    for (const auto& [uid, target] : targets)
        if (target.key) counts[*target.key] += target.count;
    std::map<std::string, std::vector<DeliveryQueueMember>> byKey;
    // 50 orders for targets 7 and 9, both "h1:8080", give {"h1:8080": 50} and the whole vector
    // moves; with one unknown target, 49 is not 50 and the orders are split. Either way the
    // caller's orders are moved from.
    if (counts.size() == 1 && counts.begin()->second == orders.size()) {
        // The usual case, every order for one queue: handed over as they are.
        byKey[counts.begin()->first] = std::move(orders);
    } else {
        for (const auto& [key, count] : counts) byKey[key].reserve(count);
        for (DeliveryQueueMember& order : orders) {
            // The find always succeeds: the first loop entered every order's target.
            const std::optional<std::string>& key = targets.find(order.targetUid)->second.key;
            if (key) byKey[*key].push_back(std::move(order));
        }
    }
    // Only the insertion runs under the lock; the store lookups and the grouping above run outside
    // it.
    MutexLock_t lock(queuesMutex_);
    for (auto& [key, group] : byKey) {
        std::unique_ptr<DeliveryQueue>& queue = queues_[CharArray_t(key)];
        if (!queue) queue = std::make_unique<DeliveryQueue>();
        // An empty queue is replaced by a heap built over the group; a busy one takes the orders
        // one by one.
        if (queue->orders.empty()) {
            // One heap built over the whole group: no growth step by step, no copy per order.
            queue->orders = DeliveryOrderHeap::Of(std::move(group));
        } else {
            for (DeliveryQueueMember& order : group) queue->orders.push(std::move(order));
        }
        // A queue that got new orders is no longer marked processed.
        queue->processed = false;
    }
}

// Empties every queue but keeps its key and processed flag; returns how many orders went.
unsigned int DeliveryQueueHandler::ClearQueues() {
    MutexLock_t lock(queuesMutex_);
    unsigned int removed = 0;
    for (auto& [key, queue] : queues_) {
        removed += static_cast<unsigned int>(queue->orders.size());
        queue->orders = {};
    }
    return removed;
}

DeliveryQueue& DeliveryQueueHandler::Find(const CharArray_t& key, const char* where) {
    const auto it = queues_.find(key);
    // Callers hold queuesMutex_; an unknown key throws InvalidKeyException.
    if (it == queues_.end())
        NUV_THROW(InvalidKeyException, SnfDelMod, Messages::Error(Messages::SnfNoEntryForKey) << where);
    return *it->second;
}

DeliveryQueueMember DeliveryQueueHandler::PopDeliveryOrder(const CharArray_t& queueKey) {
    MutexLock_t lock(queuesMutex_);
    DeliveryQueue& queue = Find(queueKey, "DeliveryQueueHandler::PopDeliveryOrder(queueKey)");
    // A default DeliveryQueueMember stands for no order.
    if (queue.orders.empty()) return DeliveryQueueMember();
    return queue.orders.Take();
}

DeliveryQueueMember DeliveryQueueHandler::PeekDeliveryOrder(const CharArray_t& queueKey) {
    MutexLock_t lock(queuesMutex_);
    const auto it = queues_.find(queueKey);
    // Unlike Pop, an unknown key gives the default member instead of throwing.
    if (it == queues_.end() || it->second->orders.empty()) return DeliveryQueueMember();
    return it->second->orders.top();
}

bool DeliveryQueueHandler::PushDeliveryOrder(const CharArray_t& queueKey, DeliveryQueueMember& order) {
    MutexLock_t lock(queuesMutex_);
    // Unlike AddDeliveryOrder, this leaves the processed flag alone, and it throws for an unknown
    // key.
    order.orderByPriority = queueMethod_;
    Find(queueKey, "DeliveryQueueHandler::PushDeliveryOrder(queueKey)").orders.push(order);
    return true;
}

bool DeliveryQueueHandler::IsQueueEmpty(const CharArray_t& queueKey) {
    MutexLock_t lock(queuesMutex_);
    const auto it = queues_.find(queueKey);
    // An unknown key counts as an empty queue.
    return it == queues_.end() || it->second->orders.empty();
}

unsigned int DeliveryQueueHandler::GetSize(const CharArray_t& queueKey) {
    MutexLock_t lock(queuesMutex_);
    return static_cast<unsigned int>(Find(queueKey, "DeliveryQueueHandler::GetSize(queueKey)").orders.size());
}

void DeliveryQueueHandler::GetQueueKeys(CharArrayList& keys) {
    MutexLock_t lock(queuesMutex_);
    for (const auto& entry : queues_) keys.Add(entry.first);
}

bool DeliveryQueueHandler::IsQueueProcessed(const CharArray_t& queueKey) {
    MutexLock_t lock(queuesMutex_);
    const auto it = queues_.find(queueKey);
    // An unknown key counts as not processed.
    return it != queues_.end() && it->second->processed;
}

void DeliveryQueueHandler::SetQueueProcessed(const CharArray_t& queueKey, bool processed) {
    MutexLock_t lock(queuesMutex_);
    Find(queueKey, "DeliveryQueueHandler::SetQueueProcessed(queueKey)").processed = processed;
}

bool DeliveryQueueHandler::ScheduleSleep() {
    MutexLock_t lock(sleepMutex_);
    // A stop waits for the scheduler to collect its workers: no sleep now.
    if (stopForGood_ || waitingForStop_) return true;
    if (stopRequested_) {
        // Paused until a start, or until a stop for good wants the thread to end.
        while (stopRequested_ && !stopForGood_ && !waitingForStop_) sleepCond_.Wait(sleepMutex_);
        return true;
    }
    // A start that came before this sleep began still ends it.
    if (wakeUp_) {
        wakeUp_ = false;
        return true;
    }
    // Bounded by deliveryInterval_; what the timed wait returns is passed on.
    const bool woken = sleepCond_.Wait(sleepMutex_, deliveryInterval_);
    // Cleared so that a start signalled during this wait does not also cut the next sleep short.
    wakeUp_ = false;
    return woken;
}

void DeliveryQueueHandler::NotifyStopped() {
    MutexLock_t stop(stopMutex_);
    {
        MutexLock_t sleep(sleepMutex_);
        // Written under sleepMutex_ as well, because ScheduleSleep reads waitingForStop_ under
        // that lock only.
        waitingForStop_ = false;
    }
    stopCond_.Broadcast();
}

}  // namespace KaNuvSnf
