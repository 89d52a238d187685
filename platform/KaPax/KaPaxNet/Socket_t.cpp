/*
 * Implements the TCP socket handle on SocketImpl_t: constructors and Connect create or connect an
 * implementation, and the other methods check that the handle is not empty and forward to it. Two
 * process-wide settings are kept as atomics and read when used: the default connect time-out,
 * taken whenever a caller passes 0 or less, and the keep-alive probe setting, packed into one
 * word.
 */
#include "KaPaxNet/Socket_t.h"
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <atomic>

namespace KaPaxNet {

namespace {

std::atomic<int> defaultConnectTimeout{Socket_t::DefaultConnectTimeoutMs};

// A positive value is used as given; 0 or a negative one takes the default current at this call,
// so a later SetDefaultConnectTimeout leaves a connect already begun alone.
int EffectiveTimeout(int ms) { return ms > 0 ? ms : defaultConnectTimeout.load(); }

// The probe setting in one word, so that a socket never takes half of an old one: idle and
// interval 16 bits each, the count 8 bits.
unsigned long long PackProbes(int idleS, int intervalS, int count) {
    // Idle goes to bits 24 to 39, interval to bits 8 to 23 and count to bits 0 to 7; Cut keeps
    // them within 32767 and 127, so no field runs into the next. The defaults pack as (60 << 24) |
    // (10 << 8) | 3.
    return (static_cast<unsigned long long>(idleS) << 24) | (static_cast<unsigned long long>(intervalS) << 8) |
           static_cast<unsigned long long>(count);
}

std::atomic<unsigned long long> keepAliveProbes{
    PackProbes(Socket_t::DefaultKeepAliveIdleS, Socket_t::DefaultKeepAliveIntervalS, Socket_t::DefaultKeepAliveCount)};

// Clamps to 1..high: 0 and negatives become 1, so a stored probe setting never holds a zero time
// or count.
int Cut(int value, int high) { return value < 1 ? 1 : value > high ? high : value; }

}  // namespace

Socket_t::Socket_t(const KaPaxIo::Connection_t& connection)
    : Connection_t(dynamic_cast<SocketImpl_t*>(connection.GetImpl())) {}

Socket_t::Socket_t(const KaPaxStr::String_t& host, int port, int connectTimeoutMs) : Connection_t(new SocketImpl_t()) {
    GetSocketImpl()->Connect(host, port, InetAddress_t(), 0, false, EffectiveTimeout(connectTimeoutMs));
}

Socket_t::Socket_t(const KaPaxStr::String_t& host, int port, const InetAddress_t& localAddress, int localPort,
                   int connectTimeoutMs)
    : Connection_t(new SocketImpl_t()) {
    GetSocketImpl()->Connect(host, port, localAddress, localPort, true, EffectiveTimeout(connectTimeoutMs));
}

Socket_t Socket_t::CreateUnconnected() { return Socket_t(new SocketImpl_t()); }

void Socket_t::Connect(const KaPaxStr::String_t& host, int port, int connectTimeoutMs) const {
    Sock()->Connect(host, port, InetAddress_t(), 0, false, EffectiveTimeout(connectTimeoutMs));
}

void Socket_t::Connect(const KaPaxStr::String_t& host, int port, const InetAddress_t& localAddress, int localPort,
                       int connectTimeoutMs) const {
    Sock()->Connect(host, port, localAddress, localPort, true, EffectiveTimeout(connectTimeoutMs));
}

void Socket_t::SetDefaultConnectTimeout(int ms) {
    // Zero is refused because EffectiveTimeout reads 0 or less as "use the default", so a default
    // of 0 could not be told apart from that.
    if (ms <= 0)
        throw KaPaxMsg::IllegalArgumentError_t("Socket_t::SetDefaultConnectTimeout: time-out must be positive");
    defaultConnectTimeout.store(ms);
}

int Socket_t::GetDefaultConnectTimeout() { return defaultConnectTimeout.load(); }

// Every instance method below goes through here, so any of them on an empty handle throws
// IllegalStateError_t before touching a socket.
SocketImpl_t* Socket_t::Sock() const {
    SocketImpl_t* s = GetSocketImpl();
    if (!s) throw KaPaxMsg::IllegalStateError_t("Socket_t used while empty");
    return s;
}

void Socket_t::SetSoTimeout(int ms) const { Sock()->SetSoTimeout(ms); }
int Socket_t::GetSoTimeout() const { return Sock()->GetSoTimeout(); }
void Socket_t::SetWriteTimeout(int ms) const { Sock()->SetWriteTimeout(ms); }
int Socket_t::GetWriteTimeout() const { return Sock()->GetWriteTimeout(); }
void Socket_t::SetKeepAlive(bool on) const {
    SocketImpl_t* socket = Sock();
    if (on) {
        int idleS = 0, intervalS = 0, count = 0;
        // All three values come from one atomic load, so a concurrent SetKeepAliveProbes gives
        // either the old setting or the new, never a mix.
        GetKeepAliveProbes(idleS, intervalS, count);
        socket->SetOption(IPPROTO_TCP, TCP_KEEPIDLE, idleS);
        socket->SetOption(IPPROTO_TCP, TCP_KEEPINTVL, intervalS);
        socket->SetOption(IPPROTO_TCP, TCP_KEEPCNT, count);
        // Bytes sent and never acknowledged hold the probes back: they give up in the same time.
        socket->SetOption(IPPROTO_TCP, TCP_USER_TIMEOUT, (idleS + intervalS * count) * 1000);
    }
    // Switching off clears only SO_KEEPALIVE; the probe and user time-out options set by an
    // earlier call stay on the socket. With the defaults the user time-out is (60 + 10 * 3) * 1000
    // = 90000 ms.
    socket->SetOption(SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0);
}

void Socket_t::SetKeepAliveProbes(int idleS, int intervalS, int count) {
    // Out-of-range input is clamped, not rejected: SetKeepAliveProbes(0, 100000, 500) stores 1,
    // 32767 and 127.
    keepAliveProbes.store(PackProbes(Cut(idleS, MaxKeepAliveSeconds), Cut(intervalS, MaxKeepAliveSeconds),
                                     Cut(count, MaxKeepAliveCount)));
}

void Socket_t::GetKeepAliveProbes(int& idleS, int& intervalS, int& count) {
    const unsigned long long probes = keepAliveProbes.load();
    idleS = static_cast<int>((probes >> 24) & 0xffff);
    intervalS = static_cast<int>((probes >> 8) & 0xffff);
    count = static_cast<int>(probes & 0xff);
}
bool Socket_t::GetKeepAlive() const { return Sock()->GetOption(SOL_SOCKET, SO_KEEPALIVE) != 0; }
void Socket_t::SetTcpNoDelay(bool on) const { Sock()->SetOption(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }
bool Socket_t::GetTcpNoDelay() const { return Sock()->GetOption(IPPROTO_TCP, TCP_NODELAY) != 0; }
void Socket_t::Interrupt() const { Sock()->Interrupt(); }
void Socket_t::ShutdownOutput() const { Sock()->ShutdownOutput(); }
void Socket_t::ShutdownInput() const { Sock()->ShutdownInput(); }
void Socket_t::LingerOnClose() const { Sock()->LingerOnClose(); }
bool Socket_t::WaitForInput(int timeoutMs) const { return Sock()->WaitForInput(timeoutMs); }
bool Socket_t::IsConnected() const { return Sock()->IsConnected(); }
bool Socket_t::IsClosed() const { return Sock()->IsClosed(); }
InetAddress_t Socket_t::GetInetAddress() const { return Sock()->GetInetAddress(); }
int Socket_t::GetPort() const { return Sock()->GetPort(); }
InetAddress_t Socket_t::GetLocalAddress() const { return Sock()->GetLocalAddress(); }
int Socket_t::GetLocalPort() const { return Sock()->GetLocalPort(); }

}  // namespace KaPaxNet
