/*
 * Forwards each ServerSocket_t operation to its ServerSocketImpl_t. The constructors create that
 * object, and the Ref_t keeps it alive for every copy of the handle.
 */
#include "KaPaxNet/ServerSocket_t.h"

namespace KaPaxNet {

// Port 0 asks for a free port, and the empty InetAddress_t listens on every local address.
ServerSocket_t::ServerSocket_t(int port) : impl_(new ServerSocketImpl_t(port, DefaultBacklog, InetAddress_t())) {}

// The text is converted to an InetAddress_t first; the socket is opened only after that conversion
// has succeeded.
ServerSocket_t::ServerSocket_t(int port, int backlog, const KaPaxStr::String_t& bindAddress)
    : impl_(new ServerSocketImpl_t(port, backlog, InetAddress_t(bindAddress))) {}

ServerSocket_t::ServerSocket_t(int port, int backlog, const InetAddress_t& bindAddress)
    : impl_(new ServerSocketImpl_t(port, backlog, bindAddress)) {}

// Every forwarding call below goes through this, so using the empty handle throws
// IllegalStateError_t instead of dereferencing null.
ServerSocketImpl_t* ServerSocket_t::Checked() const {
    if (!impl_) throw KaPaxMsg::IllegalStateError_t("ServerSocket_t used while empty");
    return impl_.Get();
}

Socket_t ServerSocket_t::Accept() const { return Checked()->Accept(); }
void ServerSocket_t::Close() const { Checked()->Close(); }
bool ServerSocket_t::IsClosed() const { return Checked()->IsClosed(); }
int ServerSocket_t::GetLocalPort() const { return Checked()->GetLocalPort(); }
InetAddress_t ServerSocket_t::GetInetAddress() const { return Checked()->GetInetAddress(); }
void ServerSocket_t::SetSoTimeout(int ms) const { Checked()->SetSoTimeout(ms); }
int ServerSocket_t::GetSoTimeout() const { return Checked()->GetSoTimeout(); }

}  // namespace KaPaxNet
