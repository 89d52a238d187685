// One delivery order: one buffered request to one of its targets, as the delivery queues hold it,
// and the rule by which a queue picks its next order.
#pragma once
#include <cstdint>
#include "KaNuvHttp/HttpMethod.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSnf {

class DeliveryQueueMember {
public:
    // The queue's order: by arrival (oldest first) or by priority (highest first).
    enum Order : int { Fifo = 0, Priority = 1 };

    // The low 8 bits of a request's priority, as an order carries it (300 is 44, -1 is 255).
    static uint8_t PriorityByte(int priority) noexcept { return static_cast<uint8_t>(priority & 0xFF); }

    // True when this order goes after `other`, by this order's `orderByPriority`: in priority
    // order the lower priority goes after (equal ones in no defined order); in arrival order the
    // later creation second goes after, and within one second the higher request ID.
    bool operator<(const DeliveryQueueMember& other) const noexcept {
        if (orderByPriority == Priority) return priority < other.priority;
        if (createTime != other.createTime) return createTime > other.createTime;
        return rid > other.rid;
    }

    // Seconds since 1970 at which the request was stored.
    int64_t createTime = 0;
    // The request's expiry (seconds since 1970); 0 for none.
    int64_t expiryTime = 0;
    uint8_t priority = 0;
    unsigned int rid = 0;
    unsigned int targetUid = 0;
    // The identity the target's server must present; may be empty.
    KaPaxStr::String_t targetId;
    // The body file's path relative to the buffer directory.
    KaPaxStr::String_t filename;
    KaNuvHttp::HttpMethod method;
    // Fifo or Priority, stamped by the queue on every add and push back.
    int orderByPriority = Fifo;
};

}  // namespace KaNuvSnf
