// Input stream of a socket: reads go straight to the descriptor (wrap it in a
// BufferedInputStream_t for small reads). Closing it closes the socket.
#pragma once
#include "KaPaxIo/InputStreamImpl_t.h"
#include "KaPaxNet/SocketImpl_t.h"
#include "KaPaxRef/Ref_t.h"

namespace KaPaxNet {

class SocketInputStreamImpl_t : public KaPaxIo::InputStreamImpl_t {
public:
    explicit SocketInputStreamImpl_t(SocketImpl_t* socket) : socket_(socket) {}
    ~SocketInputStreamImpl_t() override = default;

    // Waits at most the socket's SO timeout for the first byte, then throws
    // KaPaxIo::InterruptedIOException_t; the stream stays usable.
    int Read(char* buffer, int length) override { return socket_->Read(buffer, length); }
    // Never blocks: the bytes the system holds, -1 once the peer closed or reset.
    int Available() override { return socket_->Available(); }
    int ReadNow(char* buffer, int length) override { return socket_->ReadNow(buffer, length); }
    void Close() override { socket_->Close(); }

private:
    KaPaxRef::Ref_t<SocketImpl_t> socket_;
};

}  // namespace KaPaxNet
