// What the two relay handlers of a pair share: both sides' connections, one direction of copying
// per side with its own lock and, while the other side takes no more, its left bytes, and, under
// the pair's lock, how the pair ended and who deletes which handler. Both handlers hold it; the last one to go frees
// it, and with it the data channel, the CONNECT connection and the pair's lock, so that these are freed once and
// never while in use.
#pragma once
#include <memory>
#include "KaPaxIo/Connection_t.h"
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxNet/Socket_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvHttp {
class BufferedConnectionImpl;
class HttpClientConnection;
class HttpServerConnection;
}  // namespace KaNuvHttp

namespace KaNuvRc {

class RcHandler;

class RcPair {
public:
    // The sides: the client's CONNECT connection and the node's data channel.
    static constexpr int ConnectSide = 0;
    static constexpr int DataSide = 1;
    // Who deletes a handler once the pair has ended: not known yet (its Process ran when the
    // pair ended), the handler's own Process, the one that ended the pair, or the pool (a Close
    // that found the handler left Undecided and its socket let go of).
    enum class Owner { Undecided, Self, Ender, Pool };

    // One socket of the pair and the connection read and written through it (its topmost layer:
    // bytes that arrived with the CONNECT request are read first, and TLS stays on).
    struct Side {
        KaPaxNet::Socket_t socket;
        KaPaxIo::Connection_t connection;
        KaPaxIo::InputStream_t input;
        // The connection's read buffer when it has one (its exact count is asked between reads).
        KaNuvHttp::BufferedConnectionImpl* buffered = nullptr;
        // No TLS between the socket and the connection: once the connection's own buffer is
        // empty, the side is read straight from its socket (`direct`), one call per read that
        // never waits. Both read and set by the side's own handler only.
        bool plain = false;
        bool direct = false;
    };

    // Bytes read from one side that the other has not taken yet. A read goes into its thread's
    // scratch buffer and is written on at once; only what the other side did not take is kept
    // here (`held` set under the lock), and from then on the other side's handler writes it on,
    // lets go of the hold and of the buffer. A pair whose peers keep up holds no buffer.
    struct Direction {
        KaPaxThread::Mutex_t mutex;
        std::unique_ptr<char[]> buffer;
        int start = 0;
        int end = 0;
        bool held = false;
    };

    // Takes the three over: `pairMutex` (not null) becomes the pair's lock.
    RcPair(KaNuvHttp::HttpClientConnection* dataChannel, KaNuvHttp::HttpServerConnection* connectConnection,
           KaPaxThread::Mutex_t* pairMutex);
    // Frees the data channel and the CONNECT connection (which close what is still open), then the lock.
    ~RcPair();
    RcPair(const RcPair&) = delete;
    RcPair& operator=(const RcPair&) = delete;

    // Writes the direction's bytes to `to` as far as it takes them without waiting, then what the
    // connection's own layers still hold (a TLS record half sent); true when nothing is left, and
    // the direction's buffer is then let go. Under the direction's lock.
    static bool Drain(Direction& direction, const Side& to);
    // Writes the `n` bytes just read to `to` as far as it takes them without waiting; what it does
    // not take is kept in the (empty) direction. True when nothing is left. Under the direction's lock.
    static bool Pass(Direction& direction, const Side& to, const char* data, int n);

    Side sides[2];
    // directions[i] copies from side i to the other side.
    Direction directions[2];
    // The pair's lock, the one both handlers were linked with (RcHandler::InitPartnerHandler).
    KaPaxThread::Mutex_t& mutex;
    // Under mutex.
    bool ended = false;
    // Under mutex: bytes have moved, either way; the pool's eviction leaves the pair alone.
    bool carried = false;
    Owner owner[2] = {Owner::Undecided, Owner::Undecided};
    RcHandler* handlers[2] = {nullptr, nullptr};

private:
    // Owns `mutex`; it goes after the destructor has freed the connections.
    std::unique_ptr<KaPaxThread::Mutex_t> ownedMutex_;
    KaNuvHttp::HttpClientConnection* dataChannel_;
    KaNuvHttp::HttpServerConnection* connectConnection_;
};

}  // namespace KaNuvRc
