// Base of a connection implementation: a pair of streams that close together.
#pragma once
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxRef/RefCounted_t.h"

namespace KaPaxIo {

class ConnectionImpl_t : public KaPaxRef::RefCounted_t {
public:
    ~ConnectionImpl_t() override = default;
    virtual InputStream_t GetInputStream() = 0;
    virtual OutputStream_t GetOutputStream() = 0;
    virtual void Close() = 0;
    // Whether bytes from the peer already wait in this connection's own layers
    // (a read buffer, an SSL engine), so that a read would not block although
    // the socket underneath is not readable. A layer over another connection
    // also asks that one. Must not block; called by a socket set between two
    // activities of the connection (see KaPaxNet::SocketSet_t::SetInputLayer).
    virtual bool HasBufferedInput() { return false; }
    void DestroyThis() override { delete this; }
};

}  // namespace KaPaxIo
