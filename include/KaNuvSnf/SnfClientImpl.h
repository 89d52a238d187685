// The implementation of a store-and-forward client (see SnfClient): the store of one buffer
// directory, the HTTP forwarder, the messenger, the delivery queues with their threads and the
// input buffer limit. One per buffer directory in a process: the constructors of SnfClient find a
// live one through the registry of SnfClientRegistry.h before they build another.
#pragma once
#include <memory>
#include <string>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvMsg/Messenger.h"
#include "KaNuvSnf/IAddDeliveryOrder.h"
#include "KaNuvSnf/KeyList.h"
#include "KaNuvSnf/RequestStatus.h"
#include "KaNuvSnf/SnfBufferedRequest.h"
#include "KaNuvSnf/SnfBufferedRequestImpl.h"
#include "KaNuvSnf/SnfOutputRequest.h"
#include "KaNuvSnf/SnfStatus.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxRef/RefCounted_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSnf {

class DeliveryQueueHandler;
class DeliveryQueueMember;
class HttpForwarder;
class INotify;
class SnfClient;
class SnfStore;

class SnfClientImpl : public KaPaxRef::RefCounted_t, public IAddDeliveryOrder {
public:
    // The largest body an output request keeps in memory when MAX_INPUT_BUFFER_SIZE is not set.
    static constexpr int DefaultInputBufferBytes = 102400;
    // How long a stop of the delivery waits for the deliveries under way to end on their own
    // before it cuts their connections.
    static constexpr int StopGraceMs = 1000;

    // On the messenger's HTTP client (an empty messenger gives an empty HTTP client).
    SnfClientImpl(const KaPaxConfig::Configuration_t& cfg, const KaNuvMsg::Messenger& messenger, bool startDelivery);
    // On `client`, with a send-only messenger of its own that does not register with the broker.
    SnfClientImpl(const KaPaxConfig::Configuration_t& cfg, const KaNuvHttp::HttpClient& client, bool startDelivery);
    // Stops delivery for good (waiting for the scheduler and every worker), then releases the
    // store, the forwarder and the messenger.
    ~SnfClientImpl() override;

    // Called when the last reference goes: the client leaves the registry first, so that it is
    // never handed out again and a lookup made while it waits for its workers finds none.
    void DestroyThis() override;

    SnfOutputRequest CreateSnfOutputRequest(const SnfClient& self, const KaPaxNet::URI_t& target,
                                            const SnfOutputRequest::Options& options);
    bool CancelRequest(unsigned int rid);
    int CancelRequest(const KaPaxStr::String_t& pattern);
    int ClearMsgBuffer();
    SnfBufferedRequest GetBufferedRequest(const SnfClient& self, unsigned int rid);
    int GetCurrentMsgBufferSize() const;
    int GetDeliveryStatus() const;
    int GetRequestCount() const;
    int GetRequestCount(const KaPaxStr::String_t& pattern) const;
    SnfStatus GetRequestStatus(unsigned int rid) const;
    SnfStatus GetRequestStatus(unsigned int rid, const KaPaxNet::URI_t& target) const;
    RequestStatus GetTargetStatusInfo(unsigned int rid) const;
    KeyList GetAllRIDs() const;
    INotify* RegisterForNotification(INotify* handler);
    bool StartDelivery();
    bool StopDelivery();
    void ChangeTarget(const KaPaxNet::URI_t& from, const KaPaxNet::URI_t& to, const KaPaxStr::String_t& targetId,
                      bool setTargetId);
    void CloseUnusedConnections();

    bool GetRcMode() const;
    void SetRcMode(bool rcMode);
    KaNuvMsg::Messenger GetMessenger() const { return messenger_; }
    // Owned by the client.
    SnfStore* GetStore() const { return store_.get(); }
    // An order for every stored target still to be delivered.
    void FillQueues();
    void AddDeliveryOrder(DeliveryQueueMember& order) override;
    void AddDeliveryOrders(std::vector<DeliveryQueueMember>& orders) override;

    int GetInputBufferLimit() const noexcept { return inputBufferLimit_; }

    // The buffer directory as the registry knows the client: absolute, links resolved.
    const std::string& GetRegistryKey() const noexcept { return registryKey_; }
    void SetRegistryKey(const std::string& key) { registryKey_ = key; }

private:
    // What a buffered request handed out by this client asks of it.
    class BufferedRequestClient : public ISnfBufferedRequestClient {
    public:
        explicit BufferedRequestClient(SnfClientImpl& owner) : owner_(owner) {}
        int GetRequestStatus(unsigned int rid) override;
        int GetTargetStatus(unsigned int rid, const KaPaxNet::URI_t& target) override;

    private:
        SnfClientImpl& owner_;
    };

    // Stops the delivery queues (for good: their threads end), cutting the deliveries that have
    // not ended within StopGraceMs.
    bool StopQueues(bool forGood);
    // Reads the client's keys, refills the queues and starts delivery when asked.
    void Initialize(const KaPaxConfig::Configuration_t& cfg, bool startDelivery);
    // Pauses delivery around `change` when it runs, and resumes it afterwards.
    template <class Change>
    auto Paused(Change change);

    std::unique_ptr<SnfStore> store_;
    std::unique_ptr<HttpForwarder> forwarder_;
    KaNuvMsg::Messenger messenger_;
    std::unique_ptr<DeliveryQueueHandler> deliveryQueues_;
    int inputBufferLimit_ = DefaultInputBufferBytes;
    BufferedRequestClient bufferedRequestClient_{*this};
    std::string registryKey_;
};

}  // namespace KaNuvSnf
