// Base of every handler that a server's socket-set pool serves: it links the handler into one of the
// pool's three buckets, which the pool reads and writes under its own lock only.
#pragma once
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxNet/SocketHandler_t.h"

namespace KaNuvHttp {

class ConnectionTypeStreams;

class DisGeneralSocketHandler : public KaPaxNet::SocketHandler_t {
public:
    // Closes the connection when it is idle: true means closed and the caller destroys the
    // handler; false means a Process runs (or will finish the removal itself).
    virtual bool Close() = 0;
    // Close, and for a connection whose Process is at work: that Process ends the connection and
    // removes the handler when it returns (false then, as from Close). By default the same as Close.
    virtual bool CloseOrEndAfterProcess() { return Close(); }
    // True while a Process of the connection is at work (reading, routing, serving its request).
    virtual bool IsActive() = 0;
    // True when a Close took the socket out of its set just as a Process of it had gone idle: that
    // Process no longer looks for the close, and only a later Close, once the set has let go of the
    // socket (a matter of moments), ends the connection.
    virtual bool AwaitsALaterClose() { return false; }
    virtual KaPaxArray::CharArray_t GetClientAppName() = 0;
    virtual KaPaxArray::CharArray_t GetPeerName() = 0;
    virtual KaPaxArray::CharArray_t GetPeerPort() = 0;
    virtual KaPaxArray::CharArray_t GetLocalAddress() = 0;
    virtual KaPaxArray::CharArray_t GetLocalPort() = 0;
    // The connection's line of the proxy connection report, in the section of its type; the pool
    // calls it under its lock. By default a handler has no line.
    virtual void WriteTo(ConnectionTypeStreams& streams) { (void)streams; }
    // The connection's server is going: from now on nothing of the connection waits for its peer,
    // so that a Process at work ends soon. The pool calls it under its lock. By default nothing.
    virtual void StopWaiting() {}
    // The connection's entry in a map of the connections. No handler keeps such a map: the base's
    // does nothing, and neither the socket handler nor the relay handler has one of its own.
    virtual void WriteToMap() {}

    // Bucket links; invariant (under the pool's lock): bucket is 0 exactly when the handler is
    // reachable from no bucket head.
    DisGeneralSocketHandler* next = nullptr;
    DisGeneralSocketHandler* prev = nullptr;
    int bucket = 0;
};

}  // namespace KaNuvHttp
