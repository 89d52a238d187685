// Handle on a TCP client or accepted connection. A Socket_t is a
// KaPaxIo::Connection_t (its streams, Close; the last handle closes it), and a
// Connection_t whose implementation is a socket converts back to a Socket_t.
// Copies share the socket. Every operation on an empty handle throws
// KaPaxMsg::IllegalStateError_t.
#pragma once
#include "KaPaxIo/Connection_t.h"
#include "KaPaxNet/BindException_t.h"
#include "KaPaxNet/ConnectionRefusedException_t.h"
#include "KaPaxNet/ConnectionTimeoutException_t.h"
#include "KaPaxNet/InetAddress_t.h"
#include "KaPaxNet/NoRouteToHostException_t.h"
#include "KaPaxNet/SocketImpl_t.h"
#include "KaPaxNet/UnknownHostException_t.h"

namespace KaPaxNet {

class Socket_t : public KaPaxIo::Connection_t {
public:
    static constexpr int DefaultConnectTimeoutMs = 30000;
    // Keep-alive probes: the first after this much idle time, then one every interval, and the
    // connection is given up after the count of them unanswered (about two minutes in all).
    static constexpr int DefaultKeepAliveIdleS = 60;
    static constexpr int DefaultKeepAliveIntervalS = 10;
    static constexpr int DefaultKeepAliveCount = 3;
    // The system's bounds of a probe time (seconds) and count.
    static constexpr int MaxKeepAliveSeconds = 32767;
    static constexpr int MaxKeepAliveCount = 127;

    // The empty handle.
    Socket_t() = default;
    // Shares the implementation of `connection` when it is a socket; else empty.
    Socket_t(const KaPaxIo::Connection_t& connection);
    explicit Socket_t(SocketImpl_t* impl) : Connection_t(impl) {}
    ~Socket_t() override = default;
    static Socket_t FromConnection(const KaPaxIo::Connection_t& connection) { return Socket_t(connection); }

    // Connect at once to `host` (a name, an IPv4 or IPv6 literal; empty: the
    // local host) and `port`, trying each address of the host within
    // `connectTimeoutMs` in all (0 or less: GetDefaultConnectTimeout()). With a
    // local address (empty: any) and local port (0: any), binds first.
    // Throws UnknownHostException_t, BindException_t (local address/port taken
    // or not local), ConnectionRefusedException_t, ConnectionTimeoutException_t,
    // NoRouteToHostException_t, ConnectException_t (any other failure);
    // KaPaxMsg::IllegalArgumentError_t for a port outside 0..65535.
    Socket_t(const KaPaxStr::String_t& host, int port, int connectTimeoutMs = 0);
    Socket_t(const KaPaxStr::String_t& host, int port, const InetAddress_t& localAddress, int localPort,
             int connectTimeoutMs = 0);

    // A socket not yet connected, so that another thread holding a copy can
    // Interrupt (or Close) the Connect that follows.
    static Socket_t CreateUnconnected();
    void Connect(const KaPaxStr::String_t& host, int port, int connectTimeoutMs = 0) const;
    void Connect(const KaPaxStr::String_t& host, int port, const InetAddress_t& localAddress, int localPort,
                 int connectTimeoutMs = 0) const;

    // Process-wide connect time-out for constructors and Connect without one (ms, > 0).
    static void SetDefaultConnectTimeout(int ms);
    static int GetDefaultConnectTimeout();

    // Read time-out in ms (0: none). A read that waits longer throws
    // KaPaxIo::InterruptedIOException_t and the stream stays usable. Writes wait
    // for the peer to take bytes at most the longer of this and the write time-out.
    void SetSoTimeout(int ms) const;
    int GetSoTimeout() const;
    // Waits at most `timeoutMs` (0 or less: no limit) until a read would not wait (bytes, the end
    // of the stream or an error are there); false when the time ran out. Reads nothing. Throws
    // KaPaxIo::IOException_t once interrupted or closed, as a read would.
    bool WaitForInput(int timeoutMs) const;
    // How long a write waits without progress before it throws
    // KaPaxIo::IOException_t (ms; default 60000; 0 leaves only the SO timeout,
    // and with that 0 too a write waits for ever).
    void SetWriteTimeout(int ms) const;
    int GetWriteTimeout() const;
    // Switched on, the connection is probed once idle: after the process-wide probe setting's idle
    // time, then every interval, and given up (a read or write fails) after its count of probes
    // without an answer, or once data sent waits unacknowledged that long in all.
    void SetKeepAlive(bool on) const;
    bool GetKeepAlive() const;
    // The probe setting of every socket switched to keep-alive from now on: idle and interval in
    // seconds, each cut to 1 .. MaxKeepAliveSeconds, count to 1 .. MaxKeepAliveCount.
    static void SetKeepAliveProbes(int idleS, int intervalS, int count);
    static void GetKeepAliveProbes(int& idleS, int& intervalS, int& count);
    void SetTcpNoDelay(bool on) const;
    bool GetTcpNoDelay() const;

    // Makes a blocked Connect, read or write throw KaPaxIo::IOException_t at
    // once, and every later one too. Any thread; the socket still needs Close.
    void Interrupt() const;
    // Sends the end of the stream to the peer; reading goes on.
    void ShutdownOutput() const;
    // Ends reading from any thread: a blocked or later read sees the end of the stream at once,
    // and a socket set reports the socket ready; writing goes on. The socket still needs Close.
    void ShutdownInput() const;
    // The socket will end with a lingering close (KaPaxNet::LingeringClose_t): for a connection
    // whose peer may still be sending when it is closed (a refused request body). From now on
    // Close and Interrupt shut only the sending direction and ShutdownInput does nothing, so they
    // no longer wake a blocked read: for the thread that reads the socket, once it reads no more.
    // Nothing on a socket not connected.
    void LingerOnClose() const;
    bool IsConnected() const;
    bool IsClosed() const;

    // Peer and local address and port, as they were when the connection was
    // made (still available after Close); empty and 0 while not connected.
    InetAddress_t GetInetAddress() const;
    int GetPort() const;
    InetAddress_t GetLocalAddress() const;
    int GetLocalPort() const;

    SocketImpl_t* GetSocketImpl() const noexcept { return static_cast<SocketImpl_t*>(impl_.Get()); }

private:
    SocketImpl_t* Sock() const;
};

}  // namespace KaPaxNet
