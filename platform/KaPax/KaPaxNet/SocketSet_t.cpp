/*
 * Forwards each operation of the socket set handle to the shared SocketSetImpl_t. Add hands the
 * socket and handler on. Remove, IsMarkedForRemoval, SetInputLayer, WatchWritable and HoldInput
 * first turn the socket into its descriptor and ask the implementation by that descriptor alone,
 * so a socket without one is answered at once as absent.
 */
#include "KaPaxNet/SocketSet_t.h"

namespace KaPaxNet {

namespace {

// Null for an empty handle, or for a connection whose implementation is not a socket, since the
// conversion to Socket_t leaves those empty; the descriptor pointer is the key the implementation
// looks sockets up by.
const SocketDescriptor_t* DescriptorOf(const KaPaxIo::Connection_t& socket) {
    const Socket_t s(socket);
    if (s.IsNull()) return nullptr;
    return s.GetSocketImpl()->GetDescriptor().Get();
}

const SocketDescriptor_t* DescriptorOf(const ServerSocket_t& socket) {
    return socket.IsNull() ? nullptr : socket.GetImpl()->GetDescriptor().Get();
}

}  // namespace

// Every copy made from this handle shares this one implementation, which is what the equality
// operators compare.
SocketSet_t::SocketSet_t(int maxSockets) : impl_(std::make_shared<SocketSetImpl_t>(maxSockets)) {}

void SocketSet_t::Add(const KaPaxIo::Connection_t& socket, SocketHandler_t* handler) const {
    impl_->Add(Socket_t(socket), handler);
}

void SocketSet_t::Add(const ServerSocket_t& socket, ServerSocketHandler_t* handler) const {
    impl_->Add(socket, handler);
}

SocketSetRemoval_t SocketSet_t::Remove(const KaPaxIo::Connection_t& socket) const {
    const SocketDescriptor_t* d = DescriptorOf(socket);
    // A null descriptor gives NotInSet without reaching the implementation, the same answer as for
    // a socket never added.
    return d ? impl_->Remove(d) : SocketSetRemoval_t::NotInSet;
}

SocketSetRemoval_t SocketSet_t::Remove(const ServerSocket_t& socket) const {
    const SocketDescriptor_t* d = DescriptorOf(socket);
    return d ? impl_->Remove(d) : SocketSetRemoval_t::NotInSet;
}

bool SocketSet_t::IsMarkedForRemoval(const KaPaxIo::Connection_t& socket) const {
    const SocketDescriptor_t* d = DescriptorOf(socket);
    return d && impl_->IsMarkedForRemoval(d);
}

bool SocketSet_t::IsMarkedForRemoval(const ServerSocket_t& socket) const {
    const SocketDescriptor_t* d = DescriptorOf(socket);
    return d && impl_->IsMarkedForRemoval(d);
}

bool SocketSet_t::SetInputLayer(const KaPaxIo::Connection_t& socket, const KaPaxIo::Connection_t& layer) const {
    const SocketDescriptor_t* d = DescriptorOf(socket);
    return d && impl_->SetInputLayer(d, layer);
}

bool SocketSet_t::WatchWritable(const KaPaxIo::Connection_t& socket) const {
    const SocketDescriptor_t* d = DescriptorOf(socket);
    return d && impl_->WatchWritable(d);
}

bool SocketSet_t::HoldInput(const KaPaxIo::Connection_t& socket, bool hold) const {
    const SocketDescriptor_t* d = DescriptorOf(socket);
    return d && impl_->HoldInput(d, hold);
}

}  // namespace KaPaxNet
