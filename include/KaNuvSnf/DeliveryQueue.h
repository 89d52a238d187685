// One delivery queue: the orders for one target host and port, the next one to deliver on top, and
// whether a queue worker holds the queue.
#pragma once
#include <algorithm>
#include <queue>
#include <vector>
#include "KaNuvSnf/DeliveryQueueMember.h"

namespace KaNuvSnf {

// A heap under DeliveryQueueMember::operator<: its top is the order that goes first.
class DeliveryOrderHeap : public std::priority_queue<DeliveryQueueMember, std::vector<DeliveryQueueMember>> {
public:
    using priority_queue::priority_queue;

    // A heap over `orders` (moved in). Orders read back in queue order already form one: they are
    // taken as they are, without the moves of a heap built anew.
    static DeliveryOrderHeap Of(std::vector<DeliveryQueueMember>&& orders) {
        DeliveryOrderHeap heap;
        heap.c = std::move(orders);
        if (!std::is_heap(heap.c.begin(), heap.c.end(), heap.comp))
            std::make_heap(heap.c.begin(), heap.c.end(), heap.comp);
        return heap;
    }

    // Removes the top order and hands it over moved, without a copy of its texts. Not empty.
    DeliveryQueueMember Take() {
        std::pop_heap(c.begin(), c.end(), comp);
        DeliveryQueueMember top = std::move(c.back());
        c.pop_back();
        return top;
    }
};

class DeliveryQueue {
public:
    DeliveryOrderHeap orders;
    // Set when the scheduler starts a worker for the queue, cleared when that worker ends or an
    // order is added.
    bool processed = false;
};

}  // namespace KaNuvSnf
