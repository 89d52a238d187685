/*
 * Moves one relay direction's bytes to the other side without waiting. Pass writes freshly read
 * bytes and keeps what the side does not take in the direction. Drain later writes those kept
 * bytes and lets the buffer go. The destructor deletes both connections in its body, before the
 * owned lock member is destroyed.
 */
#include "KaNuvRc/RcPair.h"
#include <cstring>
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/client/HttpClientConnection.h"

namespace KaNuvRc {

RcPair::RcPair(KaNuvHttp::HttpClientConnection* dataChannel, KaNuvHttp::HttpServerConnection* connectConnection,
               KaPaxThread::Mutex_t* pairMutex)
    : mutex(*pairMutex), ownedMutex_(pairMutex), dataChannel_(dataChannel), connectConnection_(connectConnection) {}

RcPair::~RcPair() {
    try {
        if (connectConnection_ && connectConnection_->operator->()) (*connectConnection_)->Cleanup();
    } catch (...) {
    }
    delete connectConnection_;
    delete dataChannel_;
}

bool RcPair::Drain(Direction& direction, const Side& to) {
    KaPaxIo::ConnectionImpl_t* out = to.connection.GetImpl();
    while (direction.start < direction.end) {
        const int n = out->WriteNow(direction.buffer.get() + direction.start, direction.end - direction.start);
        // A short or failed write leaves start past the bytes already sent, so the next Drain
        // resumes there.
        if (n <= 0) return false;
        direction.start += n;
    }
    direction.start = 0;
    direction.end = 0;
    direction.buffer.reset();
    return out->FlushNow();
}

bool RcPair::Pass(Direction& direction, const Side& to, const char* data, int n) {
    KaPaxIo::ConnectionImpl_t* out = to.connection.GetImpl();
    int done = 0;
    while (done < n) {
        const int w = out->WriteNow(data + done, n - done);
        if (w <= 0) break;
        done += w;
    }
    if (done == n) return out->FlushNow();
    // Not zeroed: only the bytes copied in are ever written out.
    direction.buffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(n - done));
    // With n = 10 and 6 bytes written before a zero return, the 4 bytes from data + 6 are kept,
    // with start 0 and end 4.
    std::memcpy(direction.buffer.get(), data + done, static_cast<size_t>(n - done));
    direction.start = 0;
    direction.end = n - done;
    return false;
}

}  // namespace KaNuvRc
