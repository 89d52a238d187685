// Implementation behind ServerSocket_t: a listening TCP socket (SO_REUSEADDR,
// close-on-exec). Close from another thread wakes a blocked Accept at once.
#pragma once
#include <atomic>
#include "KaPaxNet/InetAddress_t.h"
#include "KaPaxNet/SocketDescriptor_t.h"
#include "KaPaxNet/Socket_t.h"
#include "KaPaxRef/RefCounted_t.h"
#include "KaPaxRef/Ref_t.h"

namespace KaPaxNet {

class ServerSocketImpl_t : public KaPaxRef::RefCounted_t {
public:
    // Binds and listens; an empty bind address listens on every local address
    // (IPv6 and IPv4 where the system has IPv6). Throws BindException_t,
    // UnknownHostException_t (bind address), KaPaxIo::IOException_t.
    ServerSocketImpl_t(int port, int backlog, const InetAddress_t& bindAddress);
    ~ServerSocketImpl_t() override;
    void DestroyThis() override { delete this; }

    Socket_t Accept();
    void Close() noexcept;
    bool IsClosed() const noexcept { return desc_->IsClosed(); }
    int GetLocalPort() const noexcept { return localPort_; }
    const InetAddress_t& GetInetAddress() const noexcept { return local_; }
    void SetSoTimeout(int ms);
    int GetSoTimeout() const noexcept { return soTimeout_.load(); }

    const KaPaxRef::Ref_t<SocketDescriptor_t>& GetDescriptor() const noexcept { return desc_; }

private:
    KaPaxRef::Ref_t<SocketDescriptor_t> desc_;
    InetAddress_t local_;
    int localPort_ = 0;
    std::atomic<int> soTimeout_{0};
};

}  // namespace KaPaxNet
