/*
 * Builds the socket layer of a server connection. Every write, from the output stream or a file
 * send, goes through one shared Writer that retries the socket's non-blocking write and polls for
 * room between tries. The output stream holds that Writer through a shared pointer, so it can
 * outlive the connection. Reads go through ReadWithin with a bound that SetReadWaitBound can
 * change from any thread. StopWaiting marks the Writer stopped, interrupts the socket only when a
 * write is counted as waiting, then shuts the socket's input.
 */
#include "KaNuvHttp/server/ServerSocketConnection.h"
#include <poll.h>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Quietly.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxIo/InputStreamImpl_t.h"
#include "KaPaxIo/OutputStreamImpl_t.h"
#include "KaPaxNet/SocketDescriptor_t.h"

namespace KaNuvHttp {

using KaNuvCore::Messages;

namespace {

class LayerInput : public KaPaxIo::InputStreamImpl_t {
public:
    LayerInput(const KaPaxNet::Socket_t& socket, bool inSocketSet)
        : socket_(socket), in_(socket.GetInputStream()), inSocketSet_(inSocketSet) {}
    int Read(char* buffer, int length) override {
        // Each read passes the current bound to ReadWithin, so a bound set from another thread
        // applies to the next read without locking.
        return socket_.GetSocketImpl()->ReadWithin(buffer, length, boundMs.load(std::memory_order_relaxed));
    }
    int Available() override { return in_.Available(); }
    int ReadNow(char* buffer, int length) override { return in_.ReadNow(buffer, length); }
    void Close() override {
        // In a set, closing the input only interrupts the socket so that the set wakes and its
        // handler does the close; otherwise just this input stream is closed.
        if (inSocketSet_)
            socket_.Interrupt();
        else
            in_.Close();
    }

    // 0: the socket's own time-out alone.
    std::atomic<int> boundMs{0};

private:
    KaPaxNet::Socket_t socket_;
    KaPaxIo::InputStream_t in_;
    const bool inSocketSet_;
};

class LayerOutput : public KaPaxIo::OutputStreamImpl_t {
public:
    LayerOutput(std::shared_ptr<ServerSocketConnection::Writer> writer, const KaPaxNet::Socket_t& socket,
                bool inSocketSet)
        : writer_(std::move(writer)), socket_(socket), inSocketSet_(inSocketSet) {}
    void Write(const char* data, int length) override { writer_->Write(data, length); }
    long long WriteFile(int fd, long long offset, long long count) override {
        return writer_->WriteFile(fd, offset, count);
    }
    // Every write already went to the socket through the Writer, so nothing is held here to flush.
    void Flush() override {}
    void Close() override {
        if (inSocketSet_)
            socket_.Interrupt();
        else
            socket_.Close();
    }

private:
    std::shared_ptr<ServerSocketConnection::Writer> writer_;
    KaPaxNet::Socket_t socket_;
    const bool inSocketSet_;
};

}  // namespace

ServerSocketConnection::ServerSocketConnection(const KaPaxNet::Socket_t& socket, int writeTimeoutMs, bool inSocketSet)
    : socket_(socket),
      inSocketSet_(inSocketSet),
      writer_(std::make_shared<Writer>(socket, writeTimeoutMs > 0 ? writeTimeoutMs : 0)),
      in_(new LayerInput(socket, inSocketSet)),
      out_(new LayerOutput(writer_, socket, inSocketSet)) {}

void ServerSocketConnection::SetReadWaitBound(int ms) noexcept {
    // The cast holds because the constructor always builds in_ from a LayerInput; a negative ms is
    // stored as 0.
    static_cast<LayerInput*>(in_.GetImpl())->boundMs.store(ms > 0 ? ms : 0, std::memory_order_relaxed);
}

void ServerSocketConnection::Close() {
    if (inSocketSet_)
        socket_.Interrupt();
    else
        socket_.Close();
}

void ServerSocketConnection::Writer::Write(const char* data, int length) {
    KaPaxNet::SocketImpl_t* socket = socket_.GetSocketImpl();
    while (length > 0) {
        // Loops until every byte is taken: for 10000 bytes, if WriteNow takes 6000, the next try
        // sends the remaining 4000. A return of 0 or less waits in AwaitRoom before the next try,
        // and a stop or time-out ends the loop only when AwaitRoom throws.
        const int n = socket->WriteNow(data, length);
        if (n > 0) {
            data += n;
            length -= n;
            continue;
        }
        AwaitRoom();
    }
}

long long ServerSocketConnection::Writer::WriteFile(int fd, long long offset, long long count) {
    KaPaxNet::SocketImpl_t* socket = socket_.GetSocketImpl();
    long long done = 0;
    while (done < count) {
        const long long n = socket->SendFileNow(fd, offset + done, count - done);
        // A negative result ends the loop with the count sent so far; the header reads a short
        // count as the file having ended first.
        if (n < 0) break;
        if (n > 0) {
            done += n;
            continue;
        }
        AwaitRoom();
    }
    return done;
}

void ServerSocketConnection::Writer::AwaitRoom() {
    // The count goes up before stopped_ is read, and the Leave guard lowers it on every exit,
    // including a throw.
    waiting_.fetch_add(1);
    struct Leave {
        std::atomic<int>& waiting;
        ~Leave() { waiting.fetch_sub(1); }
    } leave{waiting_};
    // Counted before the look: StopWaiting either finds this write counted and wakes it, or this
    // sees the stop.
    if (stopped_.load())
        NUV_THROW(KaPaxIo::IOException_t, HttpServer, Messages::Error(Messages::ServerConnectionStopped));
    const KaPaxRef::Ref_t<KaPaxNet::SocketDescriptor_t> descriptor = socket_.GetSocketImpl()->GetDescriptor();
    // With no descriptor, or none that can be used, this returns without waiting and leaves it to
    // the next write to report the closed socket.
    if (!descriptor) return;
    KaPaxNet::SocketDescriptor_t::Use_t use(*descriptor);
    if (!use) return;
    // A write time-out of 0 polls with no limit (-1).
    const int r = descriptor->Poll(use, POLLOUT, writeTimeoutMs_ > 0 ? writeTimeoutMs_ : -1);
    // A result of 0 means the poll timed out: with writeTimeoutMs_ = 30000, the client took no
    // bytes for 30 s.
    if (r == 0)
        NUV_THROW(KaPaxIo::IOException_t, HttpServer,
                  Messages::Error(Messages::ClientTookNothing)
                      << socket_.GetInetAddress().GetHostAddress().c_str() << writeTimeoutMs_);
    // A failed poll throws only once waits are stopped; otherwise this returns and the write is
    // tried again.
    if (r < 0 && stopped_.load())
        NUV_THROW(KaPaxIo::IOException_t, HttpServer, Messages::Error(Messages::ServerConnectionStopped));
}

void ServerSocketConnection::Writer::StopWaiting() noexcept {
    // The stop is stored before waiting_ is read, the reverse of AwaitRoom's order, so a write
    // that is waiting is never missed. The socket is not interrupted when no write waits, so
    // writes that need no wait still go out.
    stopped_.store(true);
    if (waiting_.load() > 0) KaNuvCore::Quietly([&] { socket_.Interrupt(); });
}

void ServerSocketConnection::StopWaiting() noexcept {
    writer_->StopWaiting();
    // A read that waits sees the end of the stream; one that needs no wait reads what has come.
    KaNuvCore::Quietly([&] { socket_.ShutdownInput(); });
}

}  // namespace KaNuvHttp
