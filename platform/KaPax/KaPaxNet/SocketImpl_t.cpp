/*
 * Implements a connected TCP socket on top of a shared SocketDescriptor_t. Connect resolves the
 * host and tries each address with a non-blocking connect, all under one overall deadline; Attach
 * then installs the connected descriptor and records both endpoints under mutex_. Reads, writes
 * and option calls take the descriptor through Connected, hold it with a Use_t and use
 * non-blocking system calls. They wait in SocketDescriptor_t::Poll, so a Close or Interrupt from
 * another thread ends the wait with an exception. closed_ and interrupted_ are also kept here, so
 * that a Close or Interrupt that comes before or during Connect still reaches the descriptor
 * Attach installs.
 */
#include "KaPaxNet/SocketImpl_t.h"
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>
#include "KaPaxNet/BindException_t.h"
#include "KaPaxNet/ConnectionTimeoutException_t.h"
#include "KaPaxNet/SocketError_t.h"
#include "KaPaxNet/SocketInputStreamImpl_t.h"
#include "KaPaxNet/SocketOutputStreamImpl_t.h"
#include "KaPaxNet/UnknownHostException_t.h"
#include "KaPaxNet/WriteWatch_i.h"

namespace KaPaxNet {

namespace {

using Clock = std::chrono::steady_clock;

// Lets unique_ptr free the getaddrinfo list on every way out of Resolve.
struct AddrInfoDeleter_t {
    void operator()(addrinfo* p) const noexcept { freeaddrinfo(p); }
};

// The local address a bind used, as a failure names it: an empty local address binds the any-address of
// the peer's family, which is shown rather than left out (":9555" would say nothing of where).
std::string BoundHost(const InetAddress_t& local, const InetAddress_t& peer) {
    if (!local.IsEmpty()) return local.GetHostAddress().Std();
    // The any-address shown matches the family the socket was created for: an empty local address,
    // an IPv6 peer and port 9555 give "[::]:9555".
    return peer.GetFamily() == AF_INET6 ? "::" : "0.0.0.0";
}

[[noreturn]] void ThrowClosed() { SocketError_t::Throw<KaPaxIo::IOException_t>("Socket is closed"); }
[[noreturn]] void ThrowInterrupted() { SocketError_t::Throw<KaPaxIo::IOException_t>("Socket operation interrupted"); }

// sendfile has no MSG_NOSIGNAL: while one runs, SIGPIPE is blocked in the calling thread, and one
// that the call raised (the peer had gone) is taken back before the thread's mask is restored. A
// thread that blocks SIGPIPE itself keeps whatever it gets.
class SigPipeBlock_t {
public:
    SigPipeBlock_t() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        // blocked_ is true only when this object did the blocking; a thread that already had
        // SIGPIPE blocked is left untouched on destruction.
        blocked_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &former_) == 0 && sigismember(&former_, SIGPIPE) == 0;
    }
    ~SigPipeBlock_t() {
        if (!blocked_) return;
        // A pending SIGPIPE is taken with a zero-time sigtimedwait before the mask is restored, so
        // restoring the mask does not deliver it; EINTR tries again.
        if (raised_) {
            const timespec now{};
            while (::sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &former_, nullptr);
    }
    SigPipeBlock_t(const SigPipeBlock_t&) = delete;
    SigPipeBlock_t& operator=(const SigPipeBlock_t&) = delete;
    void Raised() noexcept { raised_ = true; }

private:
    sigset_t pipe_;
    sigset_t former_;
    bool blocked_ = false;
    bool raised_ = false;
};

// A watched write that the watch ended: the peer's answer came before it took all bytes.
[[noreturn]] void ThrowPeerAnswered() {
    throw KaPaxIo::IOException_t("Write given up: the peer answered before it took all bytes");
}

int LeftMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The value is kept within 0..INT_MAX because poll takes an int: a deadline 1.5 ms away gives
    // 1, and one already passed gives 0.
    return left > 0 ? static_cast<int>(std::min<long long>(left, INT_MAX)) : 0;
}

}  // namespace

// Used for accepted sockets, whose descriptor is already connected.
SocketImpl_t::SocketImpl_t(KaPaxIo::FileDescriptor_t connected) { Attach(std::move(connected)); }

SocketImpl_t::~SocketImpl_t() {
    // The descriptor may outlive this object through other Ref_t holders; Close marks it closed
    // for all of them.
    if (desc_) desc_->Close();
}

// Both endpoints are read before mutex_ is taken, so the system calls run outside the lock. If
// getpeername or getsockname fails, that address stays empty and its port 0.
void SocketImpl_t::Attach(KaPaxIo::FileDescriptor_t fd) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    InetAddress_t peer, local;
    int peerPort = 0, localPort = 0;
    if (getpeername(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        peer = InetAddress_t::FromSockAddr(reinterpret_cast<sockaddr*>(&ss), len);
        peerPort = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    // getpeername changed `len`, so it must be reset before it is used again.
    len = sizeof ss;
    if (getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        local = InetAddress_t::FromSockAddr(reinterpret_cast<sockaddr*>(&ss), len);
        localPort = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    desc_ = new SocketDescriptor_t(std::move(fd));
    peer_ = peer;
    peerPort_ = peerPort;
    local_ = local;
    localPort_ = localPort;
    // These are checked after desc_ is set under mutex_. A Close or Interrupt that ran earlier
    // found no descriptor, so its effect is applied here; one that runs later finds desc_ and acts
    // on it itself.
    if (interrupted_.load()) desc_->Interrupt();
    if (closed_.load()) desc_->Close();
}

void SocketImpl_t::Connect(const KaPaxStr::String_t& host, int port, const InetAddress_t& localAddress, int localPort,
                           bool bind, int timeoutMs) {
    if (port < 0 || port > 65535) throw KaPaxMsg::IllegalArgumentError_t("Socket_t: port out of range");
    if (localPort < 0 || localPort > 65535) throw KaPaxMsg::IllegalArgumentError_t("Socket_t: local port out of range");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (desc_) throw KaPaxMsg::IllegalStateError_t("Socket_t: already connected");
    }
    const std::string target = SocketError_t::Endpoint(host.c_str(), port);
    // The deadline covers every address tried, not each one: with 3000 ms and a first address that
    // fails after 2500 ms, 500 ms are left for the rest.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // An empty host means localhost.
    const std::vector<InetAddress_t> addresses = Resolve(host.IsEmpty() ? KaPaxStr::String_t("localhost") : host);

    int lastErr = 0;
    bool tried = false;
    for (const InetAddress_t& address : addresses) {
        if (interrupted_.load()) ThrowInterrupted();
        if (closed_.load()) ThrowClosed();
        // An explicit local address can bind only a socket of its own family. Addresses of the
        // other family are skipped, and if every address is skipped, the failure is reported below
        // as having no local address.
        if (bind && !localAddress.IsEmpty() && localAddress.GetFamily() != address.GetFamily()) continue;
        tried = true;
        KaPaxIo::FileDescriptor_t fd(::socket(address.GetFamily(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) SocketError_t::ThrowIO(errno, "Cannot create a socket for " + target);
        if (bind) {
            sockaddr_storage ls;
            // With bind set and an empty local address, the socket binds the any-address of the
            // peer's family on localPort; port 0 lets the system choose.
            const socklen_t llen = localAddress.ToSockAddr(localPort, ls, address.GetFamily());
            if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ls), llen) != 0)
                SocketError_t::ThrowBindLocal(errno,
                                              SocketError_t::Endpoint(BoundHost(localAddress, address), localPort));
        }
        // Publishes the number so that Close or Interrupt can shut it down while connect runs. The
        // scope is declared after `fd`, so it is destroyed first and clears the number under
        // mutex_ before `fd` closes it.
        ConnectingScope_t scope(*this, fd.Get());
        sockaddr_storage rs;
        const socklen_t rlen = address.ToSockAddr(port, rs);
        int err = 0;
        if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&rs), rlen) != 0) {
            err = errno;
            // EINPROGRESS is the usual answer of a non-blocking connect, and after EINTR the
            // connect also goes on. err starts as ETIMEDOUT so that running out of time in the
            // loop is reported as a time-out.
            if (err == EINPROGRESS || err == EINTR) {
                err = ETIMEDOUT;
                for (;;) {
                    if (interrupted_.load()) ThrowInterrupted();
                    if (closed_.load()) ThrowClosed();
                    const int left = LeftMs(deadline);
                    if (left == 0) break;
                    pollfd p{fd.Get(), POLLOUT, 0};
                    // Waits in slices of at most ConnectSliceMs, so the closed_ and interrupted_
                    // flags are checked between slices.
                    const int r = ::poll(&p, 1, std::min(left, ConnectSliceMs));
                    if (r < 0 && errno != EINTR) {
                        err = errno;
                        break;
                    }
                    // Writable means the connect has ended; SO_ERROR tells whether it succeeded
                    // (0) or which errno it failed with.
                    if (r > 0) {
                        int soErr = 0;
                        socklen_t l = sizeof soErr;
                        getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soErr, &l);
                        err = soErr;
                        break;
                    }
                }
            }
        }
        if (err == 0) {
            sockaddr_storage peer;
            socklen_t plen = sizeof peer;
            // A connect that SO_ERROR reports as successful still counts as failed, with
            // getpeername's errno, if the socket has no peer.
            if (getpeername(fd.Get(), reinterpret_cast<sockaddr*>(&peer), &plen) != 0) err = errno;
        }
        // A shutdown by Close or Interrupt can look like a connect failure, so the flags take
        // precedence over err.
        if (interrupted_.load()) ThrowInterrupted();
        if (closed_.load()) ThrowClosed();
        if (err == 0) {
            // Released before Attach, which also takes mutex_ and makes the descriptor reachable
            // through desc_.
            scope.Release();
            Attach(std::move(fd));
            return;
        }
        lastErr = err;
        // Once the shared deadline has passed, the remaining addresses are not tried.
        if (LeftMs(deadline) == 0) break;
    }
    // For example, an IPv4 local address with a host that resolves only to IPv6 gets the
    // no-local-address text and EAFNOSUPPORT's reason.
    if (!tried) SocketError_t::ThrowConnect(EAFNOSUPPORT, SocketError_t::NoLocalAddressText, target);
    // A time-out on the last address tried is reported with the time-out text and the caller's
    // timeoutMs.
    if (lastErr == ETIMEDOUT) SocketError_t::ThrowConnectTimedOut(target, timeoutMs);
    SocketError_t::ThrowConnect(lastErr, SocketError_t::ConnectFailedText, target);
}

// The addresses of `host`, IPv4 first, each once. Throws UnknownHostException_t.
std::vector<InetAddress_t> SocketImpl_t::Resolve(const KaPaxStr::String_t& host) {
    std::string name(host.c_str());
    // One pair of brackets is stripped, so "[::1]" resolves as "::1".
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    std::vector<InetAddress_t> v4, v6;
    // Names longer than MaxHostLength, or with an embedded NUL, are not passed to getaddrinfo;
    // they go to InetAddress_t below.
    const bool plain = host.GetLength() <= InetAddress_t::MaxHostLength &&
                       std::strlen(host.c_str()) == static_cast<size_t>(host.GetLength());
    if (plain && getaddrinfo(name.c_str(), nullptr, &hints, &raw) == 0) {
        std::unique_ptr<addrinfo, AddrInfoDeleter_t> list(raw);
        // Stops after MaxAddressesTried distinct addresses; an address that is listed twice is
        // kept only once.
        for (const addrinfo* p = list.get(); p && static_cast<int>(v4.size() + v6.size()) < MaxAddressesTried;
             p = p->ai_next) {
            const InetAddress_t a = InetAddress_t::FromSockAddr(p->ai_addr, p->ai_addrlen);
            if (a.IsEmpty()) continue;
            auto& v = a.IsIPv6() ? v6 : v4;
            if (std::find(v.begin(), v.end(), a) == v.end()) v.push_back(a);
        }
    }
    if (v4.empty() && v6.empty()) {
        // Reports the resolver's failure the way InetAddress_t does.
        const InetAddress_t one(host);
        // An address from InetAddress_t is put first, whatever its family; an empty one gets the
        // empty-host text.
        if (!one.IsEmpty())
            v4.push_back(one);
        else
            SocketError_t::Throw<UnknownHostException_t>(SocketError_t::EmptyHostText);
    }
    // IPv4 addresses come first and IPv6 after them, each group in resolver order.
    v4.insert(v4.end(), v6.begin(), v6.end());
    return v4;
}

SocketImpl_t::ConnectingScope_t::ConnectingScope_t(SocketImpl_t& s, int fd) : s_(s) {
    std::lock_guard<std::mutex> lock(s_.mutex_);
    s_.connectingFd_ = fd;
}

SocketImpl_t::ConnectingScope_t::~ConnectingScope_t() { Release(); }

void SocketImpl_t::ConnectingScope_t::Release() noexcept {
    // Clearing under mutex_ means that a Close or Interrupt holding the mutex finishes its
    // shutdown before the number can be closed.
    std::lock_guard<std::mutex> lock(s_.mutex_);
    s_.connectingFd_ = -1;
}

KaPaxIo::InputStream_t SocketImpl_t::GetInputStream() {
    return KaPaxIo::InputStream_t(new SocketInputStreamImpl_t(this));
}

KaPaxIo::OutputStream_t SocketImpl_t::GetOutputStream() {
    return KaPaxIo::OutputStream_t(new SocketOutputStreamImpl_t(this));
}

void SocketImpl_t::Close() {
    // closed_ is set before mutex_ is taken, so a concurrent Connect or Attach sees it. The
    // descriptor's Close runs outside the mutex, because it calls the socket sets back.
    closed_.store(true);
    KaPaxRef::Ref_t<SocketDescriptor_t> d;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A connect in progress is shut down so that its poll wakes; Connect then sees closed_ and
        // throws.
        if (connectingFd_ >= 0) ::shutdown(connectingFd_, SHUT_RDWR);
        d = desc_;
    }
    if (d) d->Close();
}

KaPaxRef::Ref_t<SocketDescriptor_t> SocketImpl_t::GetDescriptor() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return desc_;
}

KaPaxRef::Ref_t<SocketDescriptor_t> SocketImpl_t::Connected(const char* operation) const {
    // The returned Ref_t holds the descriptor for the whole operation.
    KaPaxRef::Ref_t<SocketDescriptor_t> d = GetDescriptor();
    if (!d) SocketError_t::Throw<KaPaxIo::IOException_t>(std::string(operation) + ": socket is not connected");
    return d;
}

namespace {

// One receive that never waits: the count, -1 at the end, or 0 when nothing has arrived (or, with
// `error` set, a failure other than that).
int ReceiveArrived(SocketDescriptor_t& d, SocketDescriptor_t::Use_t& use, char* buffer, int length, int& error) {
    // Returns 0 both for "nothing yet" and for a failure, and `error` tells the two apart. With
    // length 4096 and 1000 bytes waiting, it returns 1000 and notes the socket emptied; with 4096
    // waiting, it returns 4096 and notes that more may remain.
    error = 0;
    for (;;) {
        if (d.IsInterrupted()) ThrowInterrupted();
        const ssize_t n = ::recv(use.Fd(), buffer, static_cast<size_t>(length), MSG_DONTWAIT);
        // Each read tells the socket's set whether it emptied the socket: a short read took all there was.
        if (n > 0) {
            d.NoteRead(n < length);
            return static_cast<int>(n);
        }
        // n == 0 is the peer's end of stream, unless the descriptor's own shutdown caused it.
        if (n == 0) {
            d.NoteRead(false);
            // A shutdown by Close or Interrupt also reads as the end.
            if (d.IsClosed()) ThrowClosed();
            if (d.IsInterrupted()) ThrowInterrupted();
            return -1;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
            error = err;
            return 0;
        }
        // EAGAIN means there is nothing to read, so the socket counts as emptied.
        d.NoteRead(true);
        return 0;
    }
}

// A wait for `events`: its count, 0 at the time-out; ended by Close or Interrupt it throws as a
// read or write there would.
int PollOrThrow(SocketDescriptor_t& d, SocketDescriptor_t::Use_t& use, short events, int timeoutMs) {
    const int r = d.Poll(use, events, timeoutMs);
    if (r < 0) {
        // Close takes precedence over Interrupt when both are set.
        if (d.IsClosed()) ThrowClosed();
        ThrowInterrupted();
    }
    return r;
}

}  // namespace

int SocketImpl_t::ReadWithin(char* buffer, int length, int boundMs) {
    if (length < 0) throw KaPaxMsg::IllegalArgumentError_t("Socket_t read: negative length");
    if (length == 0) return 0;
    const KaPaxRef::Ref_t<SocketDescriptor_t> d = Connected("read");
    SocketDescriptor_t::Use_t use(*d);
    if (!use) ThrowClosed();
    const int own = soTimeout_.load();
    // The stricter limit wins: SO time-out 5000 with bound 2000 gives 2000, SO time-out 0 (none)
    // with bound 2000 gives 2000, and SO time-out 1000 with bound 2000 gives 1000. A bound of 0 or
    // less leaves the SO time-out.
    const int timeout = boundMs > 0 && (own <= 0 || own > boundMs) ? boundMs : own;
    // One deadline covers the whole read, so wake-ups without data do not extend it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        int error = 0;
        const int n = ReceiveArrived(*d, use, buffer, length, error);
        // n is either a count or -1 for the end of stream; both are returned as they are.
        if (n != 0) return n;
        if (error != 0) SocketError_t::ThrowIO(error, "Read failed");
        // A positive poll result goes round again to receive, and zero means the time ran out.
        const int r = PollOrThrow(*d, use, POLLIN, timeout > 0 ? LeftMs(deadline) : -1);
        if (r == 0)
            SocketError_t::Throw<KaPaxIo::InterruptedIOException_t>("Read timed out after " + std::to_string(timeout) +
                                                                    " ms");
    }
}

bool SocketImpl_t::WaitForInput(int timeoutMs) {
    const KaPaxRef::Ref_t<SocketDescriptor_t> d = Connected("wait");
    SocketDescriptor_t::Use_t use(*d);
    if (!use) ThrowClosed();
    // Zero or a negative time-out waits without limit. A hang-up or error event also counts as
    // input, because Poll returns any signalled events.
    return PollOrThrow(*d, use, POLLIN, timeoutMs > 0 ? timeoutMs : -1) != 0;
}

int SocketImpl_t::ReadNow(char* buffer, int length) {
    if (length < 0) throw KaPaxMsg::IllegalArgumentError_t("Socket_t read: negative length");
    if (length == 0) return 0;
    const KaPaxRef::Ref_t<SocketDescriptor_t> d = Connected("read");
    SocketDescriptor_t::Use_t use(*d);
    if (!use) ThrowClosed();
    int error = 0;
    const int n = ReceiveArrived(*d, use, buffer, length, error);
    // A failure reads as the end, as Available reports it.
    return error != 0 ? -1 : n;
}

int SocketImpl_t::Available() {
    const KaPaxRef::Ref_t<SocketDescriptor_t> d = Connected("available");
    SocketDescriptor_t::Use_t use(*d);
    if (!use) ThrowClosed();
    char c;
    // Peeks one byte first to tell the end of stream (-1) apart from no data (0). Any failure
    // other than "no data yet" also reports -1.
    const ssize_t n = ::recv(use.Fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return -1;
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    int count = 0;
    // The peek proved that at least one byte is there, so 1 is the floor if FIONREAD fails or
    // reports less.
    if (::ioctl(use.Fd(), FIONREAD, &count) != 0 || count < 1) count = 1;
    return count;
}

void SocketImpl_t::Write(const char* data, int length) {
    if (length < 0) throw KaPaxMsg::IllegalArgumentError_t("Socket_t write: negative length");
    if (length == 0) return;
    const KaPaxRef::Ref_t<SocketDescriptor_t> d = Connected("write");
    SocketDescriptor_t::Use_t use(*d);
    if (!use) ThrowClosed();
    const int so = soTimeout_.load();
    const int wr = writeTimeout_.load();
    // The larger of the SO and write time-outs applies, and 0 for both means no limit.
    const int timeout = std::max(so, wr);
    // When no watch is returned, only room for output is awaited.
    WriteWatch_i* const watch = WriteWatch_i::Of(this);
    size_t done = 0;
    const size_t total = static_cast<size_t>(length);
    // The wait is for progress: each chunk the peer takes starts it anew.
    bool waiting = false;
    Clock::time_point deadline;
    // Rounds in a row whose input the watch did not read: two, and the wait is for room alone.
    int unread = 0;
    while (done < total) {
        if (d->IsInterrupted()) ThrowInterrupted();
        const ssize_t n = ::send(use.Fd(), data + done, total - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            waiting = false;
            continue;
        }
        // A send that returns 0 is treated as a full buffer.
        const int err = n < 0 ? errno : EAGAIN;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
            if (d->IsClosed()) ThrowClosed();
            if (d->IsInterrupted()) ThrowInterrupted();
            SocketError_t::ThrowIO(err, "Write failed");
        }
        if (!waiting) {
            waiting = true;
            // The deadline is set only when the wait starts after progress: with 2000 ms, a peer
            // that takes a chunk every 1500 ms never times out.
            deadline = Clock::now() + std::chrono::milliseconds(timeout > 0 ? timeout : 0);
            unread = 0;
        }
        // An answer already read into a layer above the socket is not seen by the poll below.
        if (watch && watch->HeldInput() == WriteWatch_i::Verdict_t::GiveUp) ThrowPeerAnswered();
        // While a watch is in use, the poll also wakes on input so that the watch can look at what
        // the peer sent. After two rounds in a row in which it read nothing, the input is left
        // pending and only POLLOUT is awaited; otherwise the unread input would wake poll again at
        // once, round after round.
        const bool watchInput = watch && unread < 2;
        const int r =
            PollOrThrow(*d, use, watchInput ? (POLLOUT | POLLIN) : POLLOUT, timeout > 0 ? LeftMs(deadline) : -1);
        if (r == 0) {
            // The watch hears of the time-out before the exception is thrown.
            if (watch) watch->TookNothing(timeout);
            SocketError_t::Throw<KaPaxIo::IOException_t>("Write timed out: the peer took nothing for " +
                                                         std::to_string(timeout) + " ms");
        }
        // Room, or a failure that the next send reports.
        if (!watchInput || (r & (POLLOUT | POLLERR | POLLHUP | POLLNVAL))) continue;
        // WaitOn means the watch read input, so the count starts again; Nothing adds one more
        // round without a read.
        switch (watch->PeerSent()) {
            case WriteWatch_i::Verdict_t::WaitOn: unread = 0; break;
            case WriteWatch_i::Verdict_t::Nothing: ++unread; break;
            case WriteWatch_i::Verdict_t::GiveUp: ThrowPeerAnswered();
        }
    }
}

// Returns the bytes taken, which may be fewer than `length`, or 0 when the send buffer is full; it
// never waits.
int SocketImpl_t::WriteNow(const char* data, int length) {
    if (length < 0) throw KaPaxMsg::IllegalArgumentError_t("Socket_t write: negative length");
    if (length == 0) return 0;
    const KaPaxRef::Ref_t<SocketDescriptor_t> d = Connected("write");
    SocketDescriptor_t::Use_t use(*d);
    if (!use) ThrowClosed();
    for (;;) {
        if (d->IsInterrupted()) ThrowInterrupted();
        const ssize_t n = ::send(use.Fd(), data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return 0;
        if (d->IsClosed()) ThrowClosed();
        if (d->IsInterrupted()) ThrowInterrupted();
        SocketError_t::ThrowIO(err, "Write failed");
    }
}

// Returns the bytes sent, 0 when the socket buffer is full, or -1 when sendfile moves nothing.
// `at` is a local copy, so the caller's offset is not changed.
long long SocketImpl_t::SendFileNow(int fd, long long offset, long long count) {
    if (offset < 0 || count < 0) throw KaPaxMsg::IllegalArgumentError_t("Socket_t send file: negative offset or count");
    if (count == 0) return 0;
    const KaPaxRef::Ref_t<SocketDescriptor_t> d = Connected("write");
    SocketDescriptor_t::Use_t use(*d);
    if (!use) ThrowClosed();
    // One call moves at most what the system takes in one (a little under 2 GiB).
    const size_t most = static_cast<size_t>(std::min<long long>(count, 0x7ffff000LL));
    SigPipeBlock_t noSignal;
    for (;;) {
        if (d->IsInterrupted()) ThrowInterrupted();
        off_t at = static_cast<off_t>(offset);
        // The socket never blocks (its descriptor is non-blocking); a full send buffer is EAGAIN.
        const ssize_t n = ::sendfile(use.Fd(), fd, &at, most);
        if (n > 0) return n;
        if (n == 0) return -1;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return 0;
        // EPIPE means SIGPIPE was raised while it was blocked; the guard discards that signal on
        // exit.
        if (err == EPIPE) noSignal.Raised();
        if (d->IsClosed()) ThrowClosed();
        if (d->IsInterrupted()) ThrowInterrupted();
        // sendfile names no side: a failure the socket does not explain is the file's.
        int socketError = 0;
        socklen_t size = sizeof socketError;
        // EPIPE, ECONNRESET and ENOTCONN, or a pending socket error, belong to the socket; any
        // other failure is blamed on the file.
        if (err == EPIPE || err == ECONNRESET || err == ENOTCONN ||
            (::getsockopt(use.Fd(), SOL_SOCKET, SO_ERROR, &socketError, &size) == 0 && socketError != 0))
            SocketError_t::ThrowIO(socketError != 0 ? socketError : err, "Write failed");
        throw KaPaxIo::IOException_t(
            (std::string("Reading the file to be sent failed: ") + std::strerror(err)).c_str());
    }
}

void SocketImpl_t::SetSoTimeout(int ms) {
    if (ms < 0) throw KaPaxMsg::IllegalArgumentError_t("Socket_t::SetSoTimeout: negative time-out");
    // Stored atomically; each read or write loads it once when it starts.
    soTimeout_.store(ms);
}

void SocketImpl_t::SetWriteTimeout(int ms) {
    if (ms < 0) throw KaPaxMsg::IllegalArgumentError_t("Socket_t::SetWriteTimeout: negative time-out");
    // Write uses the larger of this value and the SO time-out.
    writeTimeout_.store(ms);
}

void SocketImpl_t::SetOption(int level, int name, int value) {
    // Needs a connected socket, so options cannot be set before Connect.
    const KaPaxRef::Ref_t<SocketDescriptor_t> d = Connected("set option");
    SocketDescriptor_t::Use_t use(*d);
    if (!use) ThrowClosed();
    if (::setsockopt(use.Fd(), level, name, &value, sizeof value) != 0)
        SocketError_t::ThrowIO(errno, "setsockopt failed");
}

int SocketImpl_t::GetOption(int level, int name) {
    const KaPaxRef::Ref_t<SocketDescriptor_t> d = Connected("get option");
    SocketDescriptor_t::Use_t use(*d);
    if (!use) ThrowClosed();
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(use.Fd(), level, name, &value, &len) != 0) SocketError_t::ThrowIO(errno, "getsockopt failed");
    return value;
}

void SocketImpl_t::Interrupt() noexcept {
    // Unlike Close, this leaves the descriptor open; the descriptor's interrupted flag makes every
    // later operation fail.
    interrupted_.store(true);
    KaPaxRef::Ref_t<SocketDescriptor_t> d;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A connect in progress fails at once; its descriptor is closed only
        // after it left this scope, under the same mutex.
        if (connectingFd_ >= 0) ::shutdown(connectingFd_, SHUT_RDWR);
        d = desc_;
    }
    if (d) d->Interrupt();
}

// Connected throws on a socket that is not yet connected.
void SocketImpl_t::ShutdownOutput() { Connected("shutdown")->ShutdownOutput(); }
void SocketImpl_t::ShutdownInput() { Connected("shutdown")->ShutdownInput(); }

void SocketImpl_t::LingerOnClose() noexcept {
    // Before a connection exists there is no descriptor, so the call then has no effect.
    if (const KaPaxRef::Ref_t<SocketDescriptor_t> d = GetDescriptor()) d->LingerOnClose();
}

bool SocketImpl_t::IsConnected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(desc_);
}

bool SocketImpl_t::IsClosed() const {
    // True after this object's Close, or once another holder has closed the descriptor.
    if (closed_.load()) return true;
    KaPaxRef::Ref_t<SocketDescriptor_t> d = GetDescriptor();
    return d && d->IsClosed();
}

InetAddress_t SocketImpl_t::GetInetAddress() const {
    // Copied under mutex_, because Attach writes these fields from the thread that connects.
    std::lock_guard<std::mutex> lock(mutex_);
    return peer_;
}

int SocketImpl_t::GetPort() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peerPort_;
}

InetAddress_t SocketImpl_t::GetLocalAddress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return local_;
}

int SocketImpl_t::GetLocalPort() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return localPort_;
}

}  // namespace KaPaxNet
