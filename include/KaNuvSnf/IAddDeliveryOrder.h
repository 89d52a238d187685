// Where the store puts the delivery orders it makes (one per target of a request it buffers, and
// one per pending target when it refills the queues at start): the delivery queues.
#pragma once
#include <vector>
#include "KaNuvSnf/DeliveryQueueMember.h"

namespace KaNuvSnf {

class IAddDeliveryOrder {
public:
    virtual void AddDeliveryOrder(DeliveryQueueMember& order) = 0;
    // All of `orders` at once (their contents may be moved out); one by one unless a sink knows better.
    virtual void AddDeliveryOrders(std::vector<DeliveryQueueMember>& orders) {
        for (DeliveryQueueMember& order : orders) AddDeliveryOrder(order);
    }

protected:
    ~IAddDeliveryOrder() = default;
};

}  // namespace KaNuvSnf
