// The implementation of a buffered request (see SnfBufferedRequest): the copy of the stored request,
// the body stream the store attaches, and the queue-index open it ends on close.
#pragma once
#include "KaNuvCore/Object.h"
#include "KaNuvSnf/SnfQueueItems.h"
#include "KaNuvSnf/SnfRequestStore.h"
#include "KaPaxIo/InputStreamImpl_t.h"
#include "KaPaxIo/InputStream_t.h"

namespace KaPaxNet {
class URI_t;
}

namespace KaNuvSnf {

// What a buffered request asks of the client that handed it out.
class ISnfBufferedRequestClient {
public:
    // The request's summary state (SnfClient::GetRequestStatus).
    virtual int GetRequestStatus(unsigned int rid) = 0;
    // The state of one of its targets, from the client's store.
    virtual int GetTargetStatus(unsigned int rid, const KaPaxNet::URI_t& target) = 0;

protected:
    ~ISnfBufferedRequestClient() = default;
};

class SnfBufferedRequestImpl : public KaPaxIo::InputStreamImpl_t {
public:
    SnfBufferedRequestImpl(unsigned int rid, const SnfRequestStore::RequestData& data);
    ~SnfBufferedRequestImpl() override;

    // The body stream; the request is open from now until Close.
    void Attach(const KaPaxIo::InputStream_t& body);
    // The index that holds the request open (SetState(rid, OpenedByApp) answered `previous`): the
    // open ends there on Close or when the last handle goes. `items` must outlive this object.
    void SetQueueIndex(SnfQueueItems* items, SnfQueueItems::E1 previous);
    // The client that handed the request out; `keepAlive` is its handle, held until release.
    void SetClient(const KaNuvCore::Object& keepAlive, ISnfBufferedRequestClient* client);

    int Read(char* buffer, int length) override;
    int Available() override;
    void Close() override;

    unsigned int GetRID() const noexcept { return rid_; }
    int GetPriority() const noexcept { return data_.prio; }
    // Seconds until the expiry time; negative once expired and for a request without expiry.
    int GetTimeout() const;
    int GetStatus() const;
    int GetStatus(const KaPaxNet::URI_t& target) const;
    const SnfRequestStore::RequestData& GetRequestData() const noexcept { return data_; }
    SnfQueueItems::E1 GetPreviousState() const noexcept { return previous_; }
    bool IsOpen() const noexcept { return open_; }

private:
    void ReleaseIndex() noexcept;

    bool open_ = false;
    unsigned int rid_;
    KaPaxIo::InputStream_t body_;
    SnfRequestStore::RequestData data_;
    KaNuvCore::Object clientHandle_;
    ISnfBufferedRequestClient* client_ = nullptr;
    SnfQueueItems* items_ = nullptr;
    SnfQueueItems::E1 previous_ = SnfQueueItems::Idle;
};

}  // namespace KaNuvSnf
