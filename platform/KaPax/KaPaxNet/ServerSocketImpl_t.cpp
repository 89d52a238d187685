/*
 * Opens a listening TCP socket and accepts connections from it on behalf of ServerSocket_t.
 * OpenListening creates a non-blocking descriptor, sets its options, binds it and starts
 * listening. The constructor wraps the descriptor in a shared SocketDescriptor_t and reads back
 * the address and port that were actually bound. Accept loops on a non-blocking accept4 and, when
 * no connection is pending, waits in SocketDescriptor_t::Poll, so a Close or Interrupt from
 * another thread ends the wait. Accept reads the SO time-out once when it starts, so a change made
 * during a wait applies from the next call.
 */
#include "KaPaxNet/ServerSocketImpl_t.h"
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include "KaPaxNet/ServerSocket_t.h"
#include "KaPaxNet/SocketError_t.h"

namespace KaPaxNet {

namespace {

// A listening socket bound as asked; the any-address is IPv6 with IPv4 mapped
// in, or IPv4 alone where the system has no IPv6.
KaPaxIo::FileDescriptor_t OpenListening(int port, int backlog, const InetAddress_t& bindAddress) {
    // With no bind address the socket starts as IPv6 so that one socket can serve both families; a
    // given address fixes the family.
    int family = bindAddress.IsEmpty() ? AF_INET6 : bindAddress.GetFamily();
    KaPaxIo::FileDescriptor_t fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Only the any-address falls back to IPv4, and only when the system has no IPv6 support; an
    // explicit IPv6 bind address on such a system fails below.
    if (!fd && bindAddress.IsEmpty() && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
        family = AF_INET;
        fd.Reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    }
    if (!fd) SocketError_t::ThrowIO(errno, "Cannot create a listening socket");
    // SO_REUSEADDR lets a restarted server bind a port whose earlier connections are still in
    // TIME_WAIT.
    const int one = 1, zero = 0;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Clearing IPV6_V6ONLY lets the IPv6 any-address also accept IPv4 peers, as IPv4-mapped
    // addresses.
    if (family == AF_INET6 && bindAddress.IsEmpty())
        ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_storage ss;
    // ToSockAddr fills `ss` for `family`, so the empty address becomes the any-address of the
    // family chosen above.
    const socklen_t len = bindAddress.ToSockAddr(port, ss, family);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        // errno is saved before the message is built, because the string work may change it.
        const int err = errno;
        SocketError_t::ThrowBind(
            err, "Cannot listen on " +
                     SocketError_t::Endpoint(
                         bindAddress.IsEmpty() ? std::string("*") : bindAddress.GetHostAddress().c_str(), port));
    }
    // A listen failure is reported as a bind failure as well, because both mean the port cannot be
    // served.
    if (::listen(fd.Get(), backlog) != 0) {
        const int err = errno;
        SocketError_t::ThrowBind(err, "Cannot listen on port " + std::to_string(port));
    }
    return fd;
}

}  // namespace

// The backlog is kept in 1..SOMAXCONN: 0 or less becomes DefaultBacklog (50), and anything above
// SOMAXCONN is cut down to SOMAXCONN.
ServerSocketImpl_t::ServerSocketImpl_t(int port, int backlog, const InetAddress_t& bindAddress) {
    if (port < 0 || port > 65535) throw KaPaxMsg::IllegalArgumentError_t("ServerSocket_t: port out of range");
    if (backlog <= 0) backlog = ServerSocket_t::DefaultBacklog;
    if (backlog > SOMAXCONN) backlog = SOMAXCONN;
    KaPaxIo::FileDescriptor_t fd = OpenListening(port, backlog, bindAddress);
    // The number is read before the move, because `fd` is empty afterwards; `desc_` now owns the
    // number.
    const int number = fd.Get();
    desc_ = new SocketDescriptor_t(std::move(fd));
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    // With port 0 the system picks a free port, and getsockname reads it back so that GetLocalPort
    // reports the real one. If getsockname fails, local_ stays empty and localPort_ stays 0.
    if (getsockname(number, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        local_ = InetAddress_t::FromSockAddr(reinterpret_cast<sockaddr*>(&ss), len);
        // The port sits at a different place in the IPv4 and IPv6 structures, and it is stored in
        // network byte order.
        localPort_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
}

// Other Ref_t holders of desc_ can keep the descriptor object alive, but from here on they see it
// closed.
ServerSocketImpl_t::~ServerSocketImpl_t() { desc_->Close(); }

void ServerSocketImpl_t::Close() noexcept { desc_->Close(); }

// The value is stored atomically so that another thread may change it while Accept runs.
void ServerSocketImpl_t::SetSoTimeout(int ms) {
    if (ms < 0) throw KaPaxMsg::IllegalArgumentError_t("ServerSocket_t::SetSoTimeout: negative time-out");
    soTimeout_.store(ms);
}

Socket_t ServerSocketImpl_t::Accept() {
    // The Use_t keeps the number from being released while accept4 or Poll uses it, even if Close
    // runs in the meantime.
    SocketDescriptor_t::Use_t use(*desc_);
    if (!use) SocketError_t::Throw<KaPaxIo::IOException_t>("Socket is closed");
    const int timeout = soTimeout_.load();
    // With timeout 0 this deadline is never used, because `wait` stays -1 below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        // The flags are checked on every round, because a shutdown by Close or Interrupt can look
        // like an ordinary wake-up.
        if (desc_->IsClosed() || desc_->IsInterrupted())
            SocketError_t::Throw<KaPaxIo::IOException_t>("Socket is closed");
        // The peer address is not asked for here; SocketImpl_t reads both endpoints itself.
        KaPaxIo::FileDescriptor_t fd(::accept4(use.Fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd) return Socket_t(new SocketImpl_t(std::move(fd)));
        const int err = errno;
        // On EINTR, or when a pending connection was aborted or failed in the protocol before it
        // was taken, accept is simply tried again.
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
            // Close shuts the socket down, which makes accept fail; that case is reported as a
            // closed socket rather than as the system error.
            if (desc_->IsClosed()) SocketError_t::Throw<KaPaxIo::IOException_t>("Socket is closed");
            SocketError_t::ThrowIO(err, "Accept failed");
        }
        // A wait of -1 has no limit. For example, with timeout 1000 and 300 ms already spent, the
        // wait is 700. Once the deadline has passed, the poll uses 0 and then reports the
        // time-out.
        int wait = -1;
        if (timeout > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        const int r = desc_->Poll(use, POLLIN, wait);
        // A result of -1 from Poll means the descriptor was closed or interrupted during the wait.
        if (r < 0) SocketError_t::Throw<KaPaxIo::IOException_t>("Socket is closed");
        // After a positive result the loop tries accept4 again; if another thread took the
        // connection first, it waits again with the time that is left.
        if (r == 0)
            SocketError_t::Throw<KaPaxIo::InterruptedIOException_t>("Accept timed out after " +
                                                                    std::to_string(timeout) + " ms");
    }
}

}  // namespace KaPaxNet
