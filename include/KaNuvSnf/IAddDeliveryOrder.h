// Where the store puts the delivery orders it makes (one per target of a request it buffers, and
// one per pending target when it refills the queues at start): the delivery queues.
#pragma once

namespace KaNuvSnf {

class DeliveryQueueMember;

class IAddDeliveryOrder {
public:
    virtual void AddDeliveryOrder(DeliveryQueueMember& order) = 0;

protected:
    ~IAddDeliveryOrder() = default;
};

}  // namespace KaNuvSnf
