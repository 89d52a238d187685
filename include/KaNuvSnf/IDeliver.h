// What the delivery scheduler and its queue workers see of the delivery queues: taking and putting
// back orders, the keys and state of the queues, and the scheduler's sleep and stop handshake.
#pragma once
#include "KaNuvSnf/CharArrayList.h"
#include "KaNuvSnf/DeliveryQueueMember.h"
#include "KaPaxArray/CharArray_t.h"

namespace KaNuvSnf {

class IDeliver {
public:
    virtual ~IDeliver() = default;
    // The next order of the queue, removed from it; an empty order (RID 0) when the queue is empty.
    // InvalidKeyException (150) for a key without a queue.
    virtual DeliveryQueueMember PopDeliveryOrder(const KaPaxArray::CharArray_t& queueKey) = 0;
    // A copy of the order PopDeliveryOrder would take now, left in the queue; an empty order when
    // the queue is empty, has no key or this kind of queue cannot tell.
    virtual DeliveryQueueMember PeekDeliveryOrder(const KaPaxArray::CharArray_t& queueKey) {
        (void)queueKey;
        return DeliveryQueueMember();
    }
    // Puts an order (back) into its queue; InvalidKeyException (150) for a key without a queue.
    virtual bool PushDeliveryOrder(const KaPaxArray::CharArray_t& queueKey, DeliveryQueueMember& order) = 0;
    // True also for a key without a queue.
    virtual bool IsQueueEmpty(const KaPaxArray::CharArray_t& queueKey) = 0;
    // InvalidKeyException (150) for a key without a queue.
    virtual unsigned int GetSize(const KaPaxArray::CharArray_t& queueKey) = 0;
    // Appends every queue key, in byte order.
    virtual void GetQueueKeys(CharArrayList& keys) = 0;
    // Whether a worker holds the queue; false for a key without a queue.
    virtual bool IsQueueProcessed(const KaPaxArray::CharArray_t& queueKey) = 0;
    // InvalidKeyException (150) for a key without a queue.
    virtual void SetQueueProcessed(const KaPaxArray::CharArray_t& queueKey, bool processed) = 0;
    // The scheduler's pause between two scans: up to the delivery interval, without limit while
    // delivery is stopped, not at all while a stop waits for the scheduler. True when woken.
    virtual bool ScheduleSleep() = 0;
    // The scheduler has stopped every worker: the waiting stop may return.
    virtual void NotifyStopped() = 0;
};

}  // namespace KaNuvSnf
