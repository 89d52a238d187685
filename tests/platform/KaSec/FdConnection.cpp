/*
 * Wraps a connected TCP descriptor as a KaPaxIo connection for tests. Reads go through In to
 * ReadFd, which polls with the current time-out and maps a peer's orderly close to -1. Writes go
 * through Out to WriteFd, which can cut one write after a set number of bytes and keep the rest.
 * Hold arms the cut, WaitHeld blocks until bytes are kept, and Release sends the kept bytes;
 * holdMutex_ guards hold_ and held_ for all of these. TcpListener opens a loopback listening
 * socket on a kernel-chosen port and accepts with a time-out, and Connect dials that port.
 */
#include "platform/KaSec/FdConnection.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include "KaPaxIo/BufferedInputStream_t.h"
#include "KaPaxIo/IOException_t.h"

namespace KaSecTest {

class FdConnectionImpl : public KaPaxIo::ConnectionImpl_t {
public:
    // TCP_NODELAY turns Nagle's algorithm off, so small writes, such as the pieces of a cut write,
    // leave at once instead of being merged. The raw stream reads straight from the socket. The
    // optional 4096-byte buffered stream wraps it, and it is kept in buffered_ so HasBufferedInput
    // can report its fill.
    FdConnectionImpl(int fd, int timeoutMs, bool buffered) : fd_(fd), timeout_(timeoutMs) {
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        KaPaxIo::InputStream_t raw(new In(this));
        if (buffered) {
            buffered_ = KaPaxIo::BufferedInputStream_t(raw, 4096);
            input_ = buffered_;
        } else {
            input_ = raw;
        }
        output_ = KaPaxIo::OutputStream_t(new Out(this));
    }
    // CloseFd shuts the socket down unless Close already did. Only then is the descriptor number
    // released, so a read or write still in flight cannot reach a number that has been reused.
    ~FdConnectionImpl() override {
        CloseFd();
        ::close(fd_);
    }

    KaPaxIo::InputStream_t GetInputStream() override { return input_; }
    KaPaxIo::OutputStream_t GetOutputStream() override { return output_; }
    void Close() override { CloseFd(); }
    void ShutdownOutput() { ::shutdown(fd_, SHUT_WR); }
    // This is always false when the connection was built unbuffered, because buffered_ then stays
    // null.
    bool HasBufferedInput() override { return !buffered_.IsNull() && buffered_.GetBufferedCount() > 0; }

    // Any thread: the shutdown wakes a blocked read or write at once; the number is
    // released with the object, so no call in flight meets a reused descriptor.
    void CloseFd() {
        // The exchange lets only the first caller shut the socket down; Close called again, or the
        // destructor after Close, does nothing.
        if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    }

    // The time-out is loaded on every read, so SetTimeout takes effect from the next read on.
    // Under poll's rules, -1 waits forever and 0 does not wait at all.
    int ReadFd(char* buffer, int length) {
        if (closed_.load()) throw KaPaxIo::IOException_t("Read on a closed connection");
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, timeout_.load());
        if (r == 0) throw KaPaxIo::InterruptedIOException_t("Read timed out");
        if (r < 0) throw KaPaxIo::IOException_t("poll failed");
        ssize_t n = ::recv(fd_, buffer, static_cast<size_t>(length), 0);
        if (n < 0) throw KaPaxIo::IOException_t("recv failed");
        // recv returns 0 when the peer has ended its side, and that becomes -1, the end-of-stream
        // value.
        return n == 0 ? -1 : static_cast<int>(n);
    }

    // send may take fewer bytes than asked, so the loop moves past what was sent until nothing is
    // left. MSG_NOSIGNAL makes a write to a closed peer fail as an error instead of raising
    // SIGPIPE in the test process.
    void SendAll(const char* data, size_t length) {
        while (length > 0) {
            ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw KaPaxIo::IOException_t("send failed");
            }
            data += n;
            length -= static_cast<size_t>(n);
        }
    }

    // Example: after Hold(5), a 12-byte write sends 5 bytes, keeps 7 and disarms the hold. A later
    // 3-byte write appends, so 10 bytes are kept. A write no longer than the hold count is sent
    // whole and leaves the hold armed for the next write.
    void WriteFd(const char* data, int length) {
        std::lock_guard<std::mutex> lock(holdMutex_);
        // Bytes written while others are held queue behind them, so the peer gets them in order.
        if (!held_.empty()) {
            held_.append(data, static_cast<size_t>(length));
            return;
        }
        if (hold_ >= 0 && length > hold_) {
            SendAll(data, static_cast<size_t>(hold_));
            held_.append(data + hold_, static_cast<size_t>(length - hold_));
            hold_ = -1;
            // Wakes WaitHeld as soon as the rest of the cut write is kept.
            holding_.notify_all();
            return;
        }
        SendAll(data, static_cast<size_t>(length));
    }

    // This only arms the cut; the cut happens in the next WriteFd that is longer than passBytes,
    // and -1 disarms it.
    void Hold(int passBytes) {
        std::lock_guard<std::mutex> lock(holdMutex_);
        hold_ = passBytes;
    }
    bool WaitHeld(int timeoutMs) {
        std::unique_lock<std::mutex> lock(holdMutex_);
        // The predicate returns at once if bytes are already held, and spurious wake-ups do not
        // end the wait. The result is false only when the time runs out with nothing held.
        return holding_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !held_.empty(); });
    }
    // Sends while holding the lock, so a concurrent WriteFd waits and then finds held_ empty,
    // which keeps the order. With nothing held, this sends nothing.
    void Release() {
        std::lock_guard<std::mutex> lock(holdMutex_);
        SendAll(held_.data(), held_.size());
        held_.clear();
    }

    // Returned by reference so FdConnection::SetTimeout can store straight into the atomic that
    // ReadFd reads.
    std::atomic<int>& Timeout() { return timeout_; }

private:
    class In : public KaPaxIo::InputStreamImpl_t {
    public:
        explicit In(FdConnectionImpl* owner) : owner_(owner) {}
        int Read(char* buffer, int length) override { return owner_->ReadFd(buffer, length); }
        // This always reports 0, whatever is waiting on the socket.
        int Available() override { return 0; }

    private:
        FdConnectionImpl* owner_;  // the connection owns this stream
    };
    class Out : public KaPaxIo::OutputStreamImpl_t {
    public:
        explicit Out(FdConnectionImpl* owner) : owner_(owner) {}
        void Write(const char* data, int length) override { owner_->WriteFd(data, length); }

    private:
        FdConnectionImpl* owner_;
    };

    std::mutex holdMutex_;
    const int fd_;
    std::atomic<bool> closed_{false};
    std::atomic<int> timeout_;
    // -1 means no cut is armed; any other value is the number of bytes the next longer write may
    // pass.
    int hold_ = -1;
    // The bytes kept from a cut write plus any later writes queued behind them, in order.
    std::string held_;
    std::condition_variable holding_;
    // This stays null when input is unbuffered; otherwise input_ refers to the same stream.
    KaPaxIo::BufferedInputStream_t buffered_;
    KaPaxIo::InputStream_t input_;
    KaPaxIo::OutputStream_t output_;
};

FdConnection::FdConnection(int fd, int timeoutMs, bool bufferedInput)
    : KaPaxIo::Connection_t(new FdConnectionImpl(fd, timeoutMs, bufferedInput)) {}
FdConnection::~FdConnection() = default;
// The downcast holds because the constructor always gives Connection_t an FdConnectionImpl.
FdConnectionImpl* FdConnection::Fd() const { return static_cast<FdConnectionImpl*>(Checked()); }
void FdConnection::SetTimeout(int ms) const { Fd()->Timeout() = ms; }
void FdConnection::HoldNextWrite(int passBytes) const { Fd()->Hold(passBytes); }
void FdConnection::ReleaseHeld() const { Fd()->Release(); }
bool FdConnection::WaitHeld(int timeoutMs) const { return Fd()->WaitHeld(timeoutMs); }
// Bypasses holdMutex_ and held_, so these bytes are not queued behind bytes a cut has kept.
void FdConnection::WriteRaw(const std::string& bytes) const { Fd()->SendAll(bytes.data(), bytes.size()); }

// Unlike Close, this leaves closed_ unset, so reads still work after the peer has seen end of
// stream.
void FdConnection::ShutdownOutput() const { Fd()->ShutdownOutput(); }

// Binding port 0 on loopback lets the kernel pick a free port, and getsockname reads it back. Any
// failure in bind, listen or getsockname closes the socket and throws.
TcpListener::TcpListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)), port_(0) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd_);
        throw std::runtime_error("listen failed");
    }
    port_ = ntohs(a.sin_port);
}

TcpListener::~TcpListener() { ::close(fd_); }

int TcpListener::Accept(int timeoutMs) const {
    pollfd p{fd_, POLLIN, 0};
    // A time-out (0) and a poll error (-1) both end here with the same "accept timed out" error.
    if (::poll(&p, 1, timeoutMs) != 1) throw std::runtime_error("accept timed out");
    int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0) throw std::runtime_error("accept failed");
    return fd;
}

int TcpListener::Connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("connect failed");
    }
    return fd;
}

}  // namespace KaSecTest
