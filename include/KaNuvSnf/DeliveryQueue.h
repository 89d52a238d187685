// One delivery queue: the orders for one target host and port, the next one to deliver on top, and
// whether a queue worker holds the queue.
#pragma once
#include <queue>
#include <vector>
#include "KaNuvSnf/DeliveryQueueMember.h"

namespace KaNuvSnf {

class DeliveryQueue {
public:
    // A heap under DeliveryQueueMember::operator<: its top is the order that goes first.
    std::priority_queue<DeliveryQueueMember, std::vector<DeliveryQueueMember>> orders;
    // Set when the scheduler starts a worker for the queue, cleared when that worker ends or an
    // order is added.
    bool processed = false;
};

}  // namespace KaNuvSnf
