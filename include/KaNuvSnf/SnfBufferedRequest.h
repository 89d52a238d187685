// A stored request read back: an input stream over the body exactly as the application wrote it,
// with the request's ID, priority, remaining time and states. While it is open the request is
// not delivered; Close (or the release of the last handle) ends that.
#pragma once
#include "KaPaxIo/InputStream_t.h"

namespace KaPaxNet {
class URI_t;
}

namespace KaNuvSnf {

class SnfBufferedRequestImpl;

class SnfBufferedRequest : public KaPaxIo::InputStream_t {
public:
    // An empty handle.
    SnfBufferedRequest() = default;
    explicit SnfBufferedRequest(SnfBufferedRequestImpl* impl);
    ~SnfBufferedRequest() override;
    SnfBufferedRequestImpl* operator->() const;

    unsigned int GetRID() const;
    int GetPriority() const;
    // Seconds until the request expires: negative once expired, and for a request without expiry.
    int GetTimeout() const;
    // The request's summary state, asked of the client; message 16 on a request without one
    // (as handed to a notification handler).
    int GetStatus() const;
    // The state of one target, asked of the client's store; message 16 without a client.
    int GetStatus(const KaPaxNet::URI_t& target) const;
    // Has no effect: a request is cancelled through its client.
    void Cancel() const {}
};

}  // namespace KaNuvSnf
