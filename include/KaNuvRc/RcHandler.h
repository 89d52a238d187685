// One side of a relay pair on a reverse-channel proxy: the handler of one of the pair's two sockets
// (a client's CONNECT connection, a node's data channel) in a relay socket set of the server's
// socket-set pool. Each handler copies what arrives on its socket to the other one, and passes on
// the bytes its partner could not yet write to its socket; neither ever waits for a slow peer.
// DisSocketSetPool::AddPair makes pairs, through the maker that this module registers: it links the two
// handlers with InitPartnerHandler.
#pragma once
#include <atomic>
#include <memory>
#include "KaNuvHttp/DisRelayHandler.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/Connection_t.h"
#include "KaPaxNet/SocketSet_t.h"
#include "KaPaxNet/Socket_t.h"
#include "KaPaxThread/MutexLock_t.h"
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
    // Links this handler to its partner: the pair's lock, its data channel and its CONNECT
    // connection, the same four on both handlers of a pair. The first of the two calls (on either
    // handler) makes the pair, which owns the three from then on (they are freed with the last of
    // the two handlers); the second, on the partner with the same lock, joins it. The secondary
    // handler reads the data channel's socket, the other the CONNECT socket; both must have been
    // given their sockets (Init) and be marked (SetSecondary) before. All four null unlinks the
    // handler from its pair (taking the pair's lock): from then on the one that unlinked it deletes
    // it, or its Process once its cleaning flag is set. Anything else throws
    // KaPaxMsg::IllegalArgumentError_t (message 16) and takes nothing over.
    void InitPartnerHandler(RcHandler* partner, KaPaxThread::Mutex_t* pairMutex,
                            KaNuvHttp::HttpClientConnection* dataChannel,
                            KaNuvHttp::HttpServerConnection* connectConnection);
    // The text of the CONNECT request's URI, for the connection report.
    void SetConnectUri(const KaPaxArray::CharArray_t& uri);
    // Marks the handler as one whose pair is being cleaned up: its Process copies nothing and
    // leaves the end of the pair to the clean-up (or, unlinked, deletes the handler). Set on both
    // handlers when a pair ends.
    void SetCleaning(bool cleaning) noexcept { cleaning_ = cleaning; }
    bool IsCleaning() const noexcept { return cleaning_; }
    // Closes the handler's own socket (what it reads) and then the partner's (what it writes),
    // errors ignored: a read or write of either handler ends at once.
    void SocketCleanup();
    // Ends the pair; `lock` holds the pair's lock. When a clean-up of this handler is under way
    // already it returns at once, `lock` still held. Otherwise it releases `lock`, takes both
    // sockets out of the set and closes them, deletes the partner (or leaves it to its Process
    // that runs) and deletes this handler, which the caller must not touch again. Called by the
    // handler's Process at the end of either side; from elsewhere only while no Process of this
    // handler runs.
    void CLEANUP(KaPaxThread::MutexLock_t& lock);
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
    // Waits until the Process of side `side`'s handler, running when the pair ended, has claimed
    // its handler or returned (its handler is then the ender's); false when it did neither in
    // PartnerReturnWaitMs.
    bool AwaitReturn(RcPair& pair, int side, const KaPaxNet::Socket_t& socket);
    void DeletePartner(RcPair& pair);
    // Asks the pool to drop the relay set once no socket is left in it.
    void LeaveSetIfEmpty();
    // Takes the own socket out of the set, errors ignored.
    void LeaveSet();
    // Out of its pair, which neither deletes it nor reaches it any more.
    void Unlink();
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
    // Set on both handlers, under the pair's lock, when the pair ends (and by SetCleaning).
    std::atomic<bool> cleaning_{false};
};

}  // namespace KaNuvRc
