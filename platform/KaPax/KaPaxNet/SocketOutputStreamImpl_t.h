// Output stream of a socket: each write is sent completely before it returns
// (nothing is buffered here). Closing it closes the socket.
#pragma once
#include "KaPaxIo/OutputStreamImpl_t.h"
#include "KaPaxNet/SocketImpl_t.h"
#include "KaPaxRef/Ref_t.h"

namespace KaPaxNet {

class SocketOutputStreamImpl_t : public KaPaxIo::OutputStreamImpl_t {
public:
    explicit SocketOutputStreamImpl_t(SocketImpl_t* socket) : socket_(socket) {}
    ~SocketOutputStreamImpl_t() override = default;

    void Write(const char* data, int length) override { socket_->Write(data, length); }
    void Close() override { socket_->Close(); }

private:
    KaPaxRef::Ref_t<SocketImpl_t> socket_;
};

}  // namespace KaPaxNet
