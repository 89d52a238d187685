// The connections of a forwarder's deliveries under way, so that a stop of the delivery cuts them
// instead of waiting for a target that keeps silent (up to the response time-out, minutes). A cut
// delivery fails as one whose connection broke: its order stays for another try.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include "KaPaxNet/Socket_t.h"

namespace KaNuvSnf {

class DeliveryCuts {
public:
    // From `on` until called with false as often, every delivery under way has its connection cut
    // and every delivery that begins fails before it connects (stops from several threads nest).
    void CutAll(bool on);
    // Deliveries under way (for tests of a stop).
    int UnderWay() const;

private:
    friend class DeliveryScope;
    struct Entry {
        KaPaxNet::Socket_t socket;
        bool cut = false;
    };

    mutable std::mutex mutex_;
    int cutting_ = 0;
    uint64_t next_ = 0;
    std::map<uint64_t, Entry> underWay_;
};

// One delivery, from before its connection is opened to its result.
class DeliveryScope {
public:
    explicit DeliveryScope(DeliveryCuts& cuts);
    ~DeliveryScope();
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;
    // The delivery's connection, cut at once when a cut holds already.
    void Opened(const KaPaxNet::Socket_t& socket);
    // A cut held when the delivery began or came while it ran: its outcome is no answer.
    bool Cut() const;

private:
    DeliveryCuts& cuts_;
    uint64_t id_;
};

}  // namespace KaNuvSnf
