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
    // Writing without waiting for the peer, for a thread that must never be held by a slow one
    // (a relay). WriteNow takes what the connection can accept now and returns how many bytes of
    // `data` it took (0 when none); bytes a layer took may still wait in that layer (an SSL record
    // half sent) and go first at the next WriteNow or FlushNow, so the bytes leave in order.
    // FlushNow moves such bytes on without waiting and answers whether nothing is left unsent.
    // Failures throw as a write would. A layer that cannot write without waiting writes through
    // (the default: its output stream, flushed) and so may wait.
    virtual int WriteNow(const char* data, int length) {
        OutputStream_t out = GetOutputStream();
        out.Write(data, length);
        out.Flush();
        return length;
    }
    virtual bool FlushNow() { return true; }
    void DestroyThis() override { delete this; }
};

}  // namespace KaPaxIo
