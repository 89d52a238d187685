// The application's entry to store-and-forward: one client per buffer directory in a process owns
// that directory's store, its delivery queues with their threads, the HTTP forwarder and a
// messenger. Through it the application creates output requests, looks at, reads back, cancels and
// redirects buffered requests, registers its notification handler, and starts and stops delivery.
//
// A client made for a directory that a live client of this process already holds is a handle on
// that client: the second creator's configuration, messenger or HTTP client and startDelivery are
// ignored, and every handle shares the one notification handler slot (RegisterForNotification
// on any of them replaces the handler for all). When the last handle, output request and buffered
// request on a client go, delivery stops for good and the release waits until the scheduler and
// every queue worker have ended; the buffer files stay for the next client.
#pragma once
#include "KaNuvCore/Object.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvMsg/Messenger.h"
#include "KaNuvSnf/KeyList.h"
#include "KaNuvSnf/RequestStatus.h"
#include "KaNuvSnf/SnfBufferedRequest.h"
#include "KaNuvSnf/SnfOutputRequest.h"
#include "KaNuvSnf/SnfStatus.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSnf {

class INotify;
class SnfClientImpl;

class SnfClient : public KaNuvCore::Object {
public:
    // An empty handle: every operation but operator-> throws message 16.
    SnfClient() = default;
    // Sends through a send-only messenger of its own, made from `cfg`.
    explicit SnfClient(const KaPaxConfig::Configuration_t& cfg);
    SnfClient(const KaPaxConfig::Configuration_t& cfg, const KaNuvMsg::Messenger& messenger);
    SnfClient(const KaPaxConfig::Configuration_t& cfg, const KaNuvMsg::Messenger& messenger, bool startDelivery);
    SnfClient(const KaPaxConfig::Configuration_t& cfg, KaNuvHttp::HttpClient client);
    SnfClient(const KaPaxConfig::Configuration_t& cfg, KaNuvHttp::HttpClient client, bool startDelivery);
    // Shares a client the library already holds.
    explicit SnfClient(SnfClientImpl* impl) noexcept;
    ~SnfClient() override;

    // Unchecked: null on an empty handle.
    SnfClientImpl* operator->() const noexcept;

    SnfOutputRequest CreateSnfOutputRequest(const KaPaxNet::URI_t& target) const;
    SnfOutputRequest CreateSnfOutputRequest(const KaPaxNet::URI_t& target,
                                            const SnfOutputRequest::Options& options) const;
    // False when the store refused or failed; waits up to 4000 ms for a delivery of it under way.
    bool CancelRequest(unsigned int rid) const;
    // Cancels every stored target matching `pattern`; answers the number of requests finished.
    int CancelRequest(const KaPaxStr::String_t& pattern) const;
    // Empties the whole buffer (delivery paused meanwhile when it runs); the number of requests held.
    // StoreFailedException (message 171 naming the file) when a data file cannot be emptied: when it
    // is the request file every request is still there; when it is the target file (emptied after
    // it) the requests are gone, and the targets left in their file are dropped at the next start.
    int ClearMsgBuffer() const;
    // An empty handle for an unknown request.
    SnfBufferedRequest GetBufferedRequest(unsigned int rid) const;
    int GetCurrentMsgBufferSize() const;
    // 1 while delivery is started, else 0.
    int GetDeliveryStatus() const;
    int GetRequestCount() const;
    int GetRequestCount(const KaPaxStr::String_t& pattern) const;
    SnfStatus GetRequestStatus(unsigned int rid) const;
    SnfStatus GetRequestStatus(unsigned int rid, const KaPaxNet::URI_t& target) const;
    RequestStatus GetTargetStatusInfo(unsigned int rid) const;
    KeyList GetAllRIDs() const;
    // Shared by every handle on the client; null unregisters. Returns the handler set before.
    INotify* RegisterForNotification(INotify* handler) const;
    bool StartDelivery() const;
    bool StopDelivery() const;
    void ChangeTarget(const KaPaxNet::URI_t& from, const KaPaxNet::URI_t& to, const KaPaxStr::String_t& targetId) const;
    void ChangeTarget(const KaPaxNet::URI_t& from, const KaPaxNet::URI_t& to) const;
    void CloseUnusedConnections() const;

private:
    SnfClientImpl* Checked(const char* member, const char* file, int line) const;
};

}  // namespace KaNuvSnf
