// Handle on a listening TCP socket; copies share it and compare equal.
// Every operation on an empty handle throws KaPaxMsg::IllegalStateError_t.
#pragma once
#include "KaPaxNet/ServerSocketImpl_t.h"

namespace KaPaxNet {

class ServerSocket_t {
public:
    static constexpr int DefaultBacklog = 50;

    // The empty handle.
    ServerSocket_t() = default;
    explicit ServerSocket_t(ServerSocketImpl_t* impl) : impl_(impl) {}
    // Listens on `port` (0: a free port, see GetLocalPort) of every local address.
    explicit ServerSocket_t(int port);
    // Listens on `port` of `bindAddress`: a host name, an IPv4 or IPv6 literal,
    // or empty for every local address. A backlog of 0 or less gives DefaultBacklog.
    // Throws BindException_t (port taken, address not local), UnknownHostException_t,
    // KaPaxIo::IOException_t; KaPaxMsg::IllegalArgumentError_t for a port outside 0..65535.
    ServerSocket_t(int port, int backlog, const KaPaxStr::String_t& bindAddress);
    ServerSocket_t(int port, int backlog, const InetAddress_t& bindAddress);

    // Blocks until a connection arrives (or the SO timeout passes: then
    // KaPaxIo::InterruptedIOException_t). Throws KaPaxIo::IOException_t once the
    // socket is closed, also when another thread closes it during the wait.
    Socket_t Accept() const;
    void Close() const;
    bool IsClosed() const;
    int GetLocalPort() const;
    // The bound address; the empty value's any-address when bound to all.
    InetAddress_t GetInetAddress() const;
    // Accept time-out in ms (0: none).
    void SetSoTimeout(int ms) const;
    int GetSoTimeout() const;

    bool IsNull() const noexcept { return !impl_; }
    ServerSocketImpl_t* GetImpl() const noexcept { return impl_.Get(); }

    bool operator==(const ServerSocket_t& o) const noexcept { return impl_ == o.impl_; }
    bool operator!=(const ServerSocket_t& o) const noexcept { return !(impl_ == o.impl_); }

private:
    ServerSocketImpl_t* Checked() const;
    KaPaxRef::Ref_t<ServerSocketImpl_t> impl_;
};

}  // namespace KaPaxNet
