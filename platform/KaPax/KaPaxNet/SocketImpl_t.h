// Implementation behind Socket_t: a TCP connection whose streams read and
// write the descriptor directly (buffering is left to the streams layered on
// top). Every wait is bounded by the socket's time-outs and ends at once when
// another thread closes or interrupts the socket; no write raises SIGPIPE.
#pragma once
#include <atomic>
#include <mutex>
#include <vector>
#include "KaPaxIo/ConnectionImpl_t.h"
#include "KaPaxNet/InetAddress_t.h"
#include "KaPaxNet/SocketDescriptor_t.h"
#include "KaPaxRef/Ref_t.h"

namespace KaPaxNet {

class SocketImpl_t : public KaPaxIo::ConnectionImpl_t {
public:
    // Addresses of one host tried in turn, at most this many.
    static constexpr int MaxAddressesTried = 16;
    // A connect in progress looks at the interrupt flag at least this often: an
    // interrupt that comes before the connect started cannot shut it down.
    static constexpr int ConnectSliceMs = 100;
    // A write the peer takes nothing of for this long (or for the SO time-out, when longer) throws
    // IOException_t; SetWriteTimeout overrides it.
    static constexpr int DefaultWriteTimeoutMs = 60000;

    // Not yet connected.
    SocketImpl_t() = default;
    // Over an accepted descriptor (owned from now on).
    explicit SocketImpl_t(KaPaxIo::FileDescriptor_t connected);
    ~SocketImpl_t() override;

    // Resolves `host` and connects to the first of its addresses that answers,
    // within `timeoutMs` in all. With `bind`, binds first to the local address
    // and port. Throws UnknownHostException_t, BindException_t, the
    // ConnectException_t family, or IOException_t once interrupted or closed.
    void Connect(const KaPaxStr::String_t& host, int port, const InetAddress_t& localAddress, int localPort, bool bind,
                 int timeoutMs);

    KaPaxIo::InputStream_t GetInputStream() override;
    KaPaxIo::OutputStream_t GetOutputStream() override;
    void Close() override;

    // Stream operations (the stream implementations forward here).
    int Read(char* buffer, int length) { return ReadWithin(buffer, length, 0); }
    // Read, waiting at most `boundMs` (when positive) even where the socket's own time-out is none
    // or longer: a layer above that must never wait longer than its own limit, whatever time-out
    // others set on the socket.
    int ReadWithin(char* buffer, int length, int boundMs);
    int Available();
    // The bytes that have arrived, in one system call: 0 when there are none yet, -1 at the
    // end (or after an error that Available would report as the end). Never waits.
    int ReadNow(char* buffer, int length);
    void Write(const char* data, int length);
    // What the system takes now, in one call: the count sent, 0 when the socket's send buffer is
    // full. Never waits; failures throw as Write does.
    int WriteNow(const char* data, int length) override;
    // Sends bytes of the open file `fd` from position `offset`, at most `count`, without copying
    // them through this process (sendfile), in one call: the count sent, 0 when the socket's send
    // buffer is full, -1 when the file has no byte at `offset` (it ended). Never waits and, like the
    // writes, never raises SIGPIPE; failures throw as Write does, and IOException_t when the file
    // cannot be read.
    long long SendFileNow(int fd, long long offset, long long count);
    bool WaitForInput(int timeoutMs);

    void SetSoTimeout(int ms);
    int GetSoTimeout() const noexcept { return soTimeout_.load(); }
    void SetWriteTimeout(int ms);
    int GetWriteTimeout() const noexcept { return writeTimeout_.load(); }
    void SetOption(int level, int name, int value);
    int GetOption(int level, int name);
    void Interrupt() noexcept;
    void ShutdownOutput();
    void ShutdownInput();
    void LingerOnClose() noexcept;

    bool IsConnected() const;
    bool IsClosed() const;
    InetAddress_t GetInetAddress() const;
    int GetPort() const;
    InetAddress_t GetLocalAddress() const;
    int GetLocalPort() const;

    // The descriptor; null while not connected.
    KaPaxRef::Ref_t<SocketDescriptor_t> GetDescriptor() const;

private:
    // Makes the descriptor of a connect in progress reachable for Interrupt.
    class ConnectingScope_t {
    public:
        ConnectingScope_t(SocketImpl_t& s, int fd);
        ~ConnectingScope_t();
        ConnectingScope_t(const ConnectingScope_t&) = delete;
        ConnectingScope_t& operator=(const ConnectingScope_t&) = delete;
        void Release() noexcept;

    private:
        SocketImpl_t& s_;
    };

    static std::vector<InetAddress_t> Resolve(const KaPaxStr::String_t& host);
    void Attach(KaPaxIo::FileDescriptor_t fd);
    KaPaxRef::Ref_t<SocketDescriptor_t> Connected(const char* operation) const;

    mutable std::mutex mutex_;
    KaPaxRef::Ref_t<SocketDescriptor_t> desc_;
    std::atomic<int> soTimeout_{0};
    std::atomic<int> writeTimeout_{DefaultWriteTimeoutMs};
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> closed_{false};
    int connectingFd_ = -1;
    InetAddress_t peer_;
    int peerPort_ = 0;
    InetAddress_t local_;
    int localPort_ = 0;
};

}  // namespace KaPaxNet
