#include "KaNuvRc/RcPair.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/client/HttpClientConnection.h"

namespace KaNuvRc {

RcPair::RcPair(KaNuvHttp::HttpClientConnection* dataChannel, KaNuvHttp::HttpServerConnection* connectConnection,
               int bufferBytes)
    : dataChannel_(dataChannel), connectConnection_(connectConnection) {
    // Not zeroed: only the bytes a read has put in are ever written out, and zeroing both buffers
    // cost more than the rest of the pairing, before the CONNECT's 200.
    for (Direction& d : directions) d.buffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(bufferBytes));
}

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
        if (n <= 0) return false;
        direction.start += n;
    }
    direction.start = 0;
    direction.end = 0;
    return out->FlushNow();
}

}  // namespace KaNuvRc
