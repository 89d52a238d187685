// The socket of a server connection as the layers above it (the input buffer, TLS) see it. Every
// write waits for the client at most the connection's write time-out, whatever the socket's read
// time-out; reads wait under the socket's read time-out, and once the connection is set up never
// longer than the request time-out (SetReadWaitBound), whatever time-out a handler set. StopWaiting
// ends the waits for good: a server that is going must not be held by clients that stopped reading
// or sending.
#pragma once
#include <atomic>
#include <memory>
#include "KaPaxIo/ConnectionImpl_t.h"
#include "KaPaxNet/Socket_t.h"

namespace KaNuvHttp {

class ServerSocketConnection : public KaPaxIo::ConnectionImpl_t {
public:
    // `inSocketSet`: a set lets go of a socket closed while it waits idle in the set, without a word
    // to its handler, so closing the layers (or their streams) only shuts the socket down, which the
    // peer sees at once and which wakes the set; the handler then finds the connection closed, takes
    // the socket out of the set and closes it. Otherwise closing closes the socket.
    ServerSocketConnection(const KaPaxNet::Socket_t& socket, int writeTimeoutMs, bool inSocketSet);

    KaPaxIo::InputStream_t GetInputStream() override { return in_; }
    KaPaxIo::OutputStream_t GetOutputStream() override { return out_; }
    // The socket's own write without waiting: a relay above this layer (a CONNECT tunnel, a data
    // channel that came in through the set) must never wait for a peer that reads nothing, or a
    // few such peers hold every thread of its set.
    int WriteNow(const char* data, int length) override { return socket_.GetSocketImpl()->WriteNow(data, length); }
    void Close() override;

    // From now on no read or write waits for the client: a blocked read sees the end of the stream,
    // a blocked write fails (nuv-963), and so does a later write that would wait. What needs no wait
    // still goes out. Any thread.
    void StopWaiting() noexcept;
    // From now on a read waits at most `ms` for the client (0: the socket's own time-out alone),
    // also where the socket's time-out is none or longer. Any thread.
    void SetReadWaitBound(int ms) noexcept;

    // The writes of the layer, shared with its output stream (which the layers above may hold
    // longer than the connection). Each wait for the client to take bytes lasts at most the write
    // time-out, then KaPaxIo::IOException_t (nuv-962).
    class Writer {
    public:
        Writer(const KaPaxNet::Socket_t& socket, int writeTimeoutMs)
            : socket_(socket), writeTimeoutMs_(writeTimeoutMs) {}
        void Write(const char* data, int length);
        // The file's bytes sent from it straight to the socket (sendfile), with the same waits as
        // Write; the count sent, short only when the file ended first.
        long long WriteFile(int fd, long long offset, long long count);
        void StopWaiting() noexcept;

    private:
        // Waits until the socket takes bytes again; throws at the time-out or once waits are
        // stopped. Returns without waiting when the socket was closed or interrupted (the next
        // write says so).
        void AwaitRoom();

        KaPaxNet::Socket_t socket_;
        const int writeTimeoutMs_;
        std::atomic<bool> stopped_{false};
        // Writes waiting for room now.
        std::atomic<int> waiting_{0};
    };

private:
    KaPaxNet::Socket_t socket_;
    const bool inSocketSet_;
    std::shared_ptr<Writer> writer_;
    KaPaxIo::InputStream_t in_;
    KaPaxIo::OutputStream_t out_;
};

}  // namespace KaNuvHttp
