// One side of a relay pair on a reverse-channel proxy: the handler of one of the pair's two sockets
// (a client's CONNECT connection, a node's data channel) in a relay socket set of the server's
// socket-set pool. Each handler copies what arrives on its socket to the other one, and passes on
// the bytes its partner could not yet write to its socket; neither ever waits for a slow peer.
// Only DisSocketSetPool::AddPair makes pairs, through the maker that this module registers.
#pragma once
#include <memory>
#include "KaNuvHttp/DisRelayHandler.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/Connection_t.h"
#include "KaPaxNet/SocketSet_t.h"
#include "KaPaxNet/Socket_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvHttp {
class DisSocketSetPool;
class HttpClientConnection;
class HttpServerConnection;
}  // namespace KaNuvHttp

namespace KaNuvRc {

class RcPair;

class RcHandler : public KaNuvHttp::DisRelayHandler {
public:
    // The connection type of every relay handler; its report line goes into section 5.
    static constexpr int ConnectionType = 5;
    // Read time-out of both sockets: a read that finds no more of a TLS record than this long
    // gives the socket-set thread back.
    static constexpr int ReadTimeoutMs = 100;
    // What one read of a side takes at most (into its socket-set thread's buffer, written on at
    // once); a direction keeps only what its other side did not take of it.
    static constexpr int BufferBytes = 8192;
    // Buffers copied in one Process at most before the thread goes back to its set, so that a
    // busy pair does not keep the other pairs of its set waiting.
    static constexpr int MaxReadsPerProcess = 32;
    // How long the handler that ends a pair waits for its partner's Process, running on another
    // thread when the pair ended, to return, so that one of the two deletes the partner.
    static constexpr int PartnerReturnWaitMs = 10000;
    // Width of the three columns of the connection report line.
    static constexpr int ReportHostWidth = 27;
    static constexpr int ReportUriWidth = 26;

    RcHandler(const KaNuvHttp::HttpServer& server, const KaNuvHttp::Dispatcher& dispatcher,
              KaNuvHttp::DisSocketSetPool* pool);
    // Lets go of the pair; the last handler of a pair frees its data channel and CONNECT connection.
    ~RcHandler() override;

    // The relay set and the two sockets: its own, read by this handler, and its partner's, written.
    // Sets the read time-out of both to ReadTimeoutMs.
    void Init(const KaPaxNet::SocketSet_t& set, const KaPaxIo::Connection_t& own,
              const KaPaxIo::Connection_t& partner) override;
    // Links the two handlers of a pair (the first reads the CONNECT socket, the second the data
    // channel's) and gives the pair both connections, which it owns from now on: they are freed
    // with the last of the two handlers. Both handlers must have been given their sockets.
    static void LinkPair(RcHandler* first, RcHandler* second, KaNuvHttp::HttpClientConnection* dataChannel,
                         KaNuvHttp::HttpServerConnection* connectConnection, const KaPaxArray::CharArray_t& connectUri);
    // Registers the own socket's input layer with the set, once both sockets are in it, and has
    // input that is already there (in the layer's buffers too) served.
    void RegisterInputLayer() override;
    // Held by the pool while it puts the pair's two sockets into their set: a Process of the first
    // socket that comes before the second is in (a client gone already) waits at its start, so
    // that the end of the pair it brings finds both sockets in the set and both handlers alive.
    void LockPair() const override;
    void UnlockPair() const override;
    // Ends the pair from a thread that runs no Process of it and holds no lock of the pool: both
    // sockets leave the set and are closed; returns whether the caller may delete this handler
    // and, in `partnerToo`, its partner. A handler whose Process runs deletes itself. Unless
    // `force`d (a failed AddPair), a pair that has carried data is left alone (false, false).
    bool EndFromOutside(bool force, bool& partnerToo) override;
    RcHandler* GetPartner() const;

    void SetSecondary(bool secondary) noexcept { secondary_ = secondary; }
    bool IsSecondary() const noexcept { return secondary_; }

    void Process(KaPaxIo::Connection_t& connection) override;
    void IncUseCount() override;
    void DecUseCount() override;
    // Ends the pair only when it has never carried a byte, either way, and "nuv.rcp" sets
    // FreeResource; true when the caller may delete this handler (its partner is then gone too,
    // or deletes itself).
    bool Close() override;
    bool IsActive() override;
    // The five texts of the status rows, as the relay names them: no key, the own socket's peer
    // (host name, else numeric address, and port) and the partner socket's peer.
    KaPaxArray::CharArray_t GetClientAppName() override { return GetKeyText(); }
    KaPaxArray::CharArray_t GetPeerName() override { return GetHostText(); }
    KaPaxArray::CharArray_t GetPeerPort() override { return GetPortText(); }
    KaPaxArray::CharArray_t GetLocalAddress() override { return GetOtherHostText(); }
    KaPaxArray::CharArray_t GetLocalPort() override { return GetOtherPortText(); }
    void WriteTo(KaNuvHttp::ConnectionTypeStreams& streams) override;

    KaPaxArray::CharArray_t GetKeyText() const { return {}; }
    KaPaxArray::CharArray_t GetHostText() const { return HostText(ownSocket_); }
    KaPaxArray::CharArray_t GetPortText() const { return PortText(ownSocket_); }
    KaPaxArray::CharArray_t GetOtherHostText() const { return HostText(partnerSocket_); }
    KaPaxArray::CharArray_t GetOtherPortText() const { return PortText(partnerSocket_); }
    // The report line: own peer, partner's peer and the connect URI in their columns.
    std::string ReportLine() const;

private:
    enum class Copy { Idle, Moved, TimedOut, Ended };

    static KaPaxArray::CharArray_t HostText(const KaPaxNet::Socket_t& socket);
    static KaPaxArray::CharArray_t PortText(const KaPaxNet::Socket_t& socket);
    // Bytes of the partner's direction that wait for this handler's socket: written on as far as
    // the socket takes them; true when something moved.
    bool PushPartnerBytes(RcPair& pair);
    // Copies what the own socket has to the partner's, until nothing is left, the partner's socket
    // takes no more or MaxReadsPerProcess buffers went.
    Copy CopyOwnInput(RcPair& pair);
    // Under the pair's lock: when the pair has ended, this Process owns the handler (unless it was
    // given to another) and true is returned.
    bool EndedLocked(RcPair& pair);
    // Ends the pair from this handler's Process; deletes this handler, and the partner when it is
    // this handler's to delete.
    void EndPair(const std::shared_ptr<RcPair>& pair);
    // Closes both sockets, errors ignored.
    void SocketCleanup(RcPair& pair);
    // Waits until the Process of side `side`'s handler, running when the pair ended, has claimed
    // its handler or returned (its handler is then the ender's); false when it did neither in
    // PartnerReturnWaitMs.
    bool AwaitReturn(RcPair& pair, int side, const KaPaxNet::Socket_t& socket);
    void DeletePartner(RcPair& pair);
    // Asks the pool to drop the relay set once no socket is left in it.
    void LeaveSetIfEmpty();
    // Out of the pool's bucket, then deleted.
    void RemoveSelf();
    void Reactivate();
    // Marks the pair as one that carried data (once per handler).
    void NoteCarried(RcPair& pair);

    KaNuvHttp::HttpServer server_;
    KaNuvHttp::Dispatcher dispatcher_;
    KaNuvHttp::DisSocketSetPool* pool_;
    bool secondary_ = false;
    // Empty until Init (a default SocketSet_t would be a new set).
    std::unique_ptr<KaPaxNet::SocketSet_t> set_;
    KaPaxNet::Socket_t ownSocket_;
    KaPaxNet::Socket_t partnerSocket_;
    // 0: this pair's side (the CONNECT connection's handler), 1: the data channel's.
    int side_ = 0;
    KaPaxThread::Mutex_t mutex_;
    // Under mutex_.
    int useCount_ = 0;
    // Under mutex_: 1 created, 0 once Process has run, 2 when a Close found it active.
    int state_ = 1;
    bool active_ = false;
    // This handler has marked its pair as one that carried data.
    bool carriedNoted_ = false;
    std::shared_ptr<RcPair> pair_;
    KaPaxArray::CharArray_t connectUri_;
};

}  // namespace KaNuvRc
