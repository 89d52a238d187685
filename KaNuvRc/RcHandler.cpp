#include "KaNuvRc/RcHandler.h"
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/ConnectionTypeStreams.h"
#include "KaNuvHttp/DisSocketSetPool.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/message/BufferedConnectionImpl.h"
#include "KaNuvRc/RcPair.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvRc {

namespace {

using KaNuvCore::Messages;
using Removal = KaPaxNet::SocketSet_t::Removal_t;

// The pool may end a pair that never carried data only when "nuv.rcp" sets FreeResource.
bool FreeResourceSet() {
    try {
        const KaPaxConfig::Configuration_t config =
            KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.rcp"), KaPaxRuntime::App_t::GetKAResourceGroup())
                .Open();
        return config.GetBool("FreeResource");
    } catch (...) {
        return false;
    }
}

// The side's topmost connection, or its socket when the connection has none (yet); `plain`: no
// TLS session under it.
RcPair::Side MakeSide(const KaPaxNet::Socket_t& socket, const KaPaxIo::Connection_t& connection, bool plain) {
    RcPair::Side side;
    side.socket = socket;
    side.connection = connection.IsNull() ? KaPaxIo::Connection_t(socket) : connection;
    side.input = side.connection.GetInputStream();
    side.plain = plain;
    side.direct = plain && side.connection == KaPaxIo::Connection_t(socket);
    // Nobody reads the connection now: its buffer's count is published exactly, so that the set
    // (and the first Process) know whether bytes of the CONNECT's packet wait there.
    side.buffered = dynamic_cast<KaNuvHttp::BufferedConnectionImpl*>(side.connection.GetImpl());
    if (side.buffered) side.buffered->PublishBufferedInput(true);
    return side;
}

// Whether a read of the side would find something without waiting for the network: bytes in its
// layers, bytes on the socket, or its end.
bool InputReady(const RcPair::Side& side) {
    if (side.connection->HasBufferedInput()) return true;
    return side.socket.GetSocketImpl()->Available() != 0;
}

// The calling thread's buffer that a read fills and that is written on at once: one per
// socket-set thread, rather than one per direction of every pair.
char* Scratch() {
    thread_local const std::unique_ptr<char[]> scratch =
        std::make_unique_for_overwrite<char[]>(static_cast<size_t>(RcHandler::BufferBytes));
    return scratch.get();
}

// One read of the side into `buffer` that does not wait for the network: the count, -1 at the
// end, 0 with `dry` set when nothing has arrived (0 without it: a read that brought no bytes,
// such as a TLS record of the session's own). A plain side whose connection buffer is empty is
// read from its socket (its buffer is the only layer above the socket that may hold bytes); the
// other sides are asked first whether a read would find anything.
int ReadArrived(RcPair::Side& side, char* buffer, bool& dry) {
    dry = false;
    if (!side.direct && side.plain && side.buffered && !side.buffered->HoldsInput()) {
        side.direct = true;
        // From now on the buffer stays empty: the set is told so exactly.
        if (side.buffered) side.buffered->PublishBufferedInput(true);
    }
    if (side.direct) {
        const int n = side.socket.GetSocketImpl()->ReadNow(buffer, RcHandler::BufferBytes);
        dry = n == 0;
        return n;
    }
    if (!InputReady(side)) {
        dry = true;
        return 0;
    }
    return side.input.Read(buffer, RcHandler::BufferBytes);
}

void CloseQuietly(const KaPaxNet::Socket_t& socket) noexcept {
    try {
        if (!socket.IsNull()) socket.Close();
    } catch (...) {
    }
}

}  // namespace

RcHandler::RcHandler(const KaNuvHttp::HttpServer& server, const KaNuvHttp::Dispatcher& dispatcher,
                     KaNuvHttp::DisSocketSetPool* pool)
    : server_(server), dispatcher_(dispatcher), pool_(pool) {}

RcHandler::~RcHandler() = default;

void RcHandler::Init(const KaPaxNet::SocketSet_t& set, const KaPaxIo::Connection_t& own,
                     const KaPaxIo::Connection_t& partner) {
    set_ = std::make_unique<KaPaxNet::SocketSet_t>(set);
    ownSocket_ = KaPaxNet::Socket_t(own);
    partnerSocket_ = KaPaxNet::Socket_t(partner);
    ownSocket_.SetSoTimeout(ReadTimeoutMs);
    partnerSocket_.SetSoTimeout(ReadTimeoutMs);
}

void RcHandler::InitPartnerHandler(RcHandler* partner, KaPaxThread::Mutex_t* pairMutex,
                                   KaNuvHttp::HttpClientConnection* dataChannel,
                                   KaNuvHttp::HttpServerConnection* connectConnection) {
    if (!partner && !pairMutex && !dataChannel && !connectConnection) {
        Unlink();
        return;
    }
    const int side = secondary_ ? RcPair::DataSide : RcPair::ConnectSide;
    const std::shared_ptr<RcPair> partners = partner ? partner->pair_ : nullptr;
    const bool joins = partners && &partners->mutex == pairMutex;
    // Half a link, two handlers of one kind, or a pair of other links would leave the pair's
    // objects with no owner, or with two.
    if (!partner || partner == this || !pairMutex || !dataChannel || !connectConnection || !set_ || !partner->set_ ||
        partner->secondary_ == secondary_ || pair_ || (partners && !joins) ||
        (joins && partners->handlers[side] != this))
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, Rc,
                  Messages::Error(Messages::NullPointer) << "RcHandler::InitPartnerHandler()");
    side_ = side;
    if (joins) {
        pair_ = partners;
        return;
    }
    RcHandler* const connectHandler = secondary_ ? partner : this;
    RcHandler* const dataHandler = secondary_ ? this : partner;
    KaNuvHttp::HttpServerConnectionImpl* connect = connectConnection->operator->();
    // Made before the pair, which takes the three over once it exists.
    const RcPair::Side sides[2] = {
        MakeSide(connectHandler->ownSocket_, connect->GetConnection(), connect->GetSslConnection().IsNull()),
        MakeSide(dataHandler->ownSocket_, dataChannel->GetConnection(), dataChannel->GetSslConnection().IsNull())};
    auto pair = std::make_shared<RcPair>(dataChannel, connectConnection, pairMutex);
    pair->sides[RcPair::ConnectSide] = sides[RcPair::ConnectSide];
    pair->sides[RcPair::DataSide] = sides[RcPair::DataSide];
    pair->handlers[RcPair::ConnectSide] = connectHandler;
    pair->handlers[RcPair::DataSide] = dataHandler;
    pair_ = std::move(pair);
}

void RcHandler::Unlink() {
    const std::shared_ptr<RcPair> pair = std::move(pair_);
    if (!pair) return;
    // Whoever unlinked the handler deletes it: neither the pair's end nor the pool does.
    KaPaxThread::MutexLock_t lock(pair->mutex);
    pair->handlers[side_] = nullptr;
    pair->owner[side_] = RcPair::Owner::Self;
}

void RcHandler::SetConnectUri(const KaPaxArray::CharArray_t& uri) { connectUri_ = uri; }

void RcHandler::RegisterInputLayer() {
    if (!pair_ || !set_) return;
    const RcPair::Side& own = pair_->sides[side_];
    if (own.connection != KaPaxIo::Connection_t(own.socket)) set_->SetInputLayer(own.socket, own.connection);
    // Bytes that came with the CONNECT head wait in the connection's buffer, where no event of the
    // socket announces them: the set looks for input now.
    set_->HoldInput(own.socket, false);
}

void RcHandler::LockPair() const {
    if (pair_) pair_->mutex.Lock();
}

void RcHandler::UnlockPair() const {
    if (pair_) pair_->mutex.Unlock();
}

RcHandler* RcHandler::GetPartner() const { return pair_ ? pair_->handlers[1 - side_] : nullptr; }

void RcHandler::IncUseCount() {
    KaPaxThread::MutexLock_t lock(mutex_);
    ++useCount_;
}

void RcHandler::DecUseCount() {
    KaPaxThread::MutexLock_t lock(mutex_);
    --useCount_;
}

bool RcHandler::IsActive() {
    KaPaxThread::MutexLock_t lock(mutex_);
    return active_;
}

void RcHandler::Process(KaPaxIo::Connection_t&) {
    // Keeps the pair, and with it its lock, alive to the end of this call, also when the handler
    // deletes itself on the way.
    const std::shared_ptr<RcPair> pair = pair_;
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        state_ = 0;
        active_ = true;
    }
    if (!pair) {
        if (cleaning_) {
            // Unlinked from its pair, whose end does not reach it: nobody else deletes it.
            NUV_TRACE(GetRcTracer, 9, "Partnet handler handler already deleted. Deleting self.");
            LeaveSet();
            RemoveSelf();
        }
        return;
    }
    {
        KaPaxThread::MutexLock_t lock(pair->mutex);
        if (EndedLocked(*pair)) {
            lock.Unlock();
            NUV_TRACE(GetRcTracer, 9, "RcHandler: the pair has ended, removing the handler");
            RemoveSelf();
            return;
        }
        if (cleaning_) {
            lock.Unlock();
            NUV_TRACE(GetRcTracer, 9, "CLEANUP already in progress, exiting");
            KaPaxThread::MutexLock_t own(mutex_);
            active_ = false;
            return;
        }
    }
    Copy copy = Copy::Idle;
    bool moved = false;
    try {
        moved = PushPartnerBytes(*pair);
        copy = CopyOwnInput(*pair);
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetRcTracer, 4, "RcHandler: an unknown exception was thrown: " << e.what());
        copy = Copy::Ended;
    } catch (...) {
        NUV_TRACE(GetRcTracer, 4, "RcHandler: an unknown exception was thrown");
        copy = Copy::Ended;
    }
    if (copy == Copy::Ended) {
        KaPaxThread::MutexLock_t lock(pair->mutex);
        CLEANUP(lock);
        // Released: the clean-up ran, and this handler is gone.
        if (!lock.IsLocked()) return;
        // Still held: the partner's clean-up is under way, and this handler is its own (below).
    } else if (moved || copy != Copy::Idle) {
        Reactivate();
    }
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        active_ = false;
    }
    KaPaxThread::MutexLock_t lock(pair->mutex);
    if (EndedLocked(*pair)) {
        lock.Unlock();
        RemoveSelf();
    }
}

void RcHandler::NoteCarried(RcPair& pair) {
    if (carriedNoted_) return;
    carriedNoted_ = true;
    KaPaxThread::MutexLock_t lock(pair.mutex);
    pair.carried = true;
}

bool RcHandler::EndedLocked(RcPair& pair) {
    if (!pair.ended) return false;
    // A Process runs, so whoever ended the pair found it running: the handler is this Process's.
    pair.owner[side_] = RcPair::Owner::Self;
    return true;
}

bool RcHandler::PushPartnerBytes(RcPair& pair) {
    RcPair::Direction& direction = pair.directions[1 - side_];
    KaPaxThread::MutexLock_t lock(direction.mutex);
    if (!direction.held) return false;
    const bool had = direction.start < direction.end;
    if (RcPair::Drain(direction, pair.sides[side_])) {
        direction.held = false;
        set_->HoldInput(partnerSocket_, false);
        return true;
    }
    // Still more than this socket takes: come back when it takes more.
    set_->WatchWritable(ownSocket_);
    return had;
}

RcHandler::Copy RcHandler::CopyOwnInput(RcPair& pair) {
    RcPair::Direction& direction = pair.directions[side_];
    RcPair::Side& from = pair.sides[side_];
    const RcPair::Side& to = pair.sides[1 - side_];
    char* const buffer = Scratch();
    Copy result = Copy::Idle;
    for (int reads = 0; reads < MaxReadsPerProcess; ++reads) {
        {
            KaPaxThread::MutexLock_t lock(direction.mutex);
            // Bytes of the last read still wait for the partner's socket: nothing more is read
            // until they are gone (the partner's handler lets go of the hold).
            if (direction.held) return result;
        }
        int n = 0;
        bool dry = false;
        try {
            n = ReadArrived(from, buffer, dry);
        } catch (const KaPaxIo::InterruptedIOException_t&) {
            return result == Copy::Moved ? result : Copy::TimedOut;
        }
        if (n < 0) {
            NUV_TRACE(GetRcTracer, 9, "RcHandler::Closed by peer");
            return Copy::Ended;
        }
        if (dry) return result;
        if (n == 0) continue;
        // Before any of it leaves: once a peer has seen a byte, the pool's eviction leaves the pair alone.
        NoteCarried(pair);
        result = Copy::Moved;
        {
            KaPaxThread::MutexLock_t lock(direction.mutex);
            if (!RcPair::Pass(direction, to, buffer, n)) {
                // The partner's peer takes no more for now: stop reading until it does.
                direction.held = true;
                set_->HoldInput(ownSocket_, true);
                set_->WatchWritable(partnerSocket_);
                return result;
            }
        }
        // A short read from the socket took all there was: asking again would only find it empty.
        if (from.direct && n < BufferBytes) return result;
    }
    return result;
}

void RcHandler::Reactivate() {
    if (pool_->IsInCurrentBucket(this)) pool_->ActivateHandler(this);
}

void RcHandler::SocketCleanup() {
    // Closing the sockets ends a read or write of the other handler at once; the connections'
    // layers go with the pair.
    CloseQuietly(ownSocket_);
    CloseQuietly(partnerSocket_);
}

void RcHandler::CLEANUP(KaPaxThread::MutexLock_t& lock) {
    if (cleaning_) {
        NUV_TRACE(GetRcTracer, 9, "CLEANUP already in progress, exiting");
        return;
    }
    const std::shared_ptr<RcPair> pair = pair_;
    lock.Unlock();
    if (pair) {
        EndPair(pair);
        return;
    }
    cleaning_ = true;
    LeaveSet();
    SocketCleanup();
    RemoveSelf();
}

void RcHandler::LeaveSet() {
    if (!set_) return;
    try {
        set_->Remove(ownSocket_);
    } catch (...) {
    }
}

void RcHandler::EndPair(const std::shared_ptr<RcPair>& pair) {
    const int partner = 1 - side_;
    Removal removal = Removal::NotInSet;
    bool endedBefore = false;
    {
        KaPaxThread::MutexLock_t lock(pair->mutex);
        endedBefore = pair->ended;
        if (!endedBefore) {
            NUV_TRACE(GetRcTracer, 9, "RcHandler: ending the pair");
            pair->ended = true;
            cleaning_ = true;
            if (RcHandler* other = pair->handlers[partner]) other->cleaning_ = true;
            // Remove never waits, so it may run under the pair's lock; its answer says who owns the
            // partner: an idle one is ours, a running one its Process's.
            removal = set_->Remove(partnerSocket_);
            set_->Remove(ownSocket_);
            if (removal != Removal::InProcess) pair->owner[partner] = RcPair::Owner::Ender;
        }
        pair->owner[side_] = RcPair::Owner::Self;
    }
    if (endedBefore) {
        // The partner ended it and closes the sockets; this Process owns this handler.
        RemoveSelf();
        return;
    }
    SocketCleanup();
    if (removal == Removal::InProcess && !AwaitReturn(*pair, partner, partnerSocket_))
        NUV_TRACE(GetRcTracer, 4, "RcHandler:: Failed to remove the partner handler from pool.");
    DeletePartner(*pair);
    LeaveSetIfEmpty();
    RemoveSelf();
}

bool RcHandler::AwaitReturn(RcPair& pair, int partner, const KaPaxNet::Socket_t& socket) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PartnerReturnWaitMs);
    for (;;) {
        {
            KaPaxThread::MutexLock_t lock(pair.mutex);
            if (pair.owner[partner] != RcPair::Owner::Undecided) return true;
            // Its Process returned without seeing the end (it looked just before): the set has
            // let go of the socket, and the handler is ours.
            if (!set_->IsMarkedForRemoval(socket)) {
                pair.owner[partner] = RcPair::Owner::Ender;
                return true;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The sockets are closed, so that Process is at its end already.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void RcHandler::DeletePartner(RcPair& pair) {
    const int partner = 1 - side_;
    RcHandler* other = nullptr;
    {
        KaPaxThread::MutexLock_t lock(pair.mutex);
        if (pair.owner[partner] == RcPair::Owner::Ender) other = pair.handlers[partner];
    }
    if (!other) return;
    try {
        pool_->RemoveHandlerFromBucket(other);
    } catch (...) {
    }
    delete other;
}

void RcHandler::LeaveSetIfEmpty() {
    try {
        if (set_->GetLiveSocketCount() == 0) pool_->RemoveRcSocketSet(*set_, 1);
    } catch (...) {
    }
}

void RcHandler::RemoveSelf() {
    try {
        if (pool_) pool_->RemoveHandlerFromBucket(this);
    } catch (...) {
    }
    delete this;
}

bool RcHandler::Close() {
    if (!FreeResourceSet()) return false;
    const std::shared_ptr<RcPair> pair = pair_;
    if (!pair) return true;
    {
        KaPaxThread::MutexLock_t lock(pair->mutex);
        if (pair->ended) {
            // Left by an end that found this handler's Process just returning (see EndFromOutside):
            // once the set has let go of the socket, it is the pool's.
            if (pair->owner[side_] != RcPair::Owner::Undecided || set_->IsMarkedForRemoval(ownSocket_)) return false;
            pair->owner[side_] = RcPair::Owner::Pool;
            return true;
        }
        if (pair->carried) {
            NUV_TRACE(GetRcTracer, 9, "RcHandler: connection is currently active");
            return false;
        }
    }
    bool partnerToo = false;
    const bool mine = EndFromOutside(false, partnerToo);
    if (!mine && !partnerToo) {
        KaPaxThread::MutexLock_t lock(mutex_);
        if (state_ == 0) state_ = 2;
        return false;
    }
    RcHandler* const other = partnerToo ? GetPartner() : nullptr;
    if (other) {
        try {
            pool_->RemoveHandlerFromBucket(other);
        } catch (...) {
        }
        delete other;
    }
    LeaveSetIfEmpty();
    return mine;
}

bool RcHandler::EndFromOutside(bool force, bool& partnerToo) {
    partnerToo = false;
    const std::shared_ptr<RcPair> pair = pair_;
    if (!pair) return true;
    const int partner = 1 - side_;
    {
        KaPaxThread::MutexLock_t lock(pair->mutex);
        // Unless forced, a pair that has carried data ends only by its own handlers.
        if (pair->ended || (pair->carried && !force)) return false;
        pair->ended = true;
        // A Process that runs finds the end at its start or its end and deletes its handler
        // itself. One that was past its end, just returning, is waited for when forced;
        // otherwise its handler stays Undecided in its bucket, and the next Close, once the set
        // has let go of its socket, gives it to the pool.
        if (set_->Remove(ownSocket_) != Removal::InProcess) pair->owner[side_] = RcPair::Owner::Ender;
        if (set_->Remove(partnerSocket_) != Removal::InProcess) pair->owner[partner] = RcPair::Owner::Ender;
    }
    SocketCleanup();
    if (force) {
        AwaitReturn(*pair, side_, ownSocket_);
        AwaitReturn(*pair, partner, partnerSocket_);
    }
    KaPaxThread::MutexLock_t lock(pair->mutex);
    partnerToo = pair->owner[partner] == RcPair::Owner::Ender;
    return pair->owner[side_] == RcPair::Owner::Ender;
}

KaPaxArray::CharArray_t RcHandler::HostText(const KaPaxNet::Socket_t& socket) {
    if (socket.IsNull()) return {};
    try {
        const KaPaxNet::InetAddress_t address = socket.GetInetAddress();
        KaPaxStr::String_t name = address.GetHostName();
        if (name.IsEmpty()) name = address.GetHostAddress();
        return KaPaxArray::CharArray_t(name.Std().c_str());
    } catch (...) {
        return {};
    }
}

KaPaxArray::CharArray_t RcHandler::PortText(const KaPaxNet::Socket_t& socket) {
    if (socket.IsNull()) return {};
    return KaPaxArray::CharArray_t(std::to_string(socket.GetPort()).c_str());
}

std::string RcHandler::ReportLine() const {
    auto padded = [](std::string text, int width) {
        if (static_cast<int>(text.size()) < width) text.append(static_cast<size_t>(width) - text.size(), ' ');
        return text;
    };
    std::string line = padded(GetHostText().ToStdString() + ":" + GetPortText().ToStdString(), ReportHostWidth);
    line += " " + padded(GetOtherHostText().ToStdString() + ":" + GetOtherPortText().ToStdString(), ReportHostWidth);
    line += " " + padded(connectUri_.ToStdString(), ReportUriWidth) + "\n";
    return line;
}

void RcHandler::WriteTo(KaNuvHttp::ConnectionTypeStreams& streams) {
    // One line per pair, from its first handler.
    if (secondary_) return;
    streams.WriteLine(ConnectionType, ReportLine());
}

namespace RcHandler_LNS {

// The socket-set pool of the HTTP layer makes its relay pairs through this.
class RcPairMaker final : public KaNuvHttp::DisRelayHandler::Maker {
public:
    KaNuvHttp::DisRelayHandler* New(const KaNuvHttp::HttpServer& server, const KaNuvHttp::Dispatcher& dispatcher,
                                    KaNuvHttp::DisSocketSetPool* pool) const override {
        return new (std::nothrow) RcHandler(server, dispatcher, pool);
    }

    void Link(KaNuvHttp::DisRelayHandler& first, KaNuvHttp::DisRelayHandler& second,
              KaNuvHttp::HttpClientConnection* dataChannel, KaNuvHttp::HttpServerConnection* connectConnection,
              const KaPaxArray::CharArray_t& connectUri) const override {
        // New made both.
        auto& connectSide = static_cast<RcHandler&>(first);
        auto& dataSide = static_cast<RcHandler&>(second);
        dataSide.SetSecondary(true);
        // The pair takes its lock over with the first link; until then it is this call's.
        auto pairMutex = std::make_unique<KaPaxThread::Mutex_t>();
        connectSide.InitPartnerHandler(&dataSide, pairMutex.get(), dataChannel, connectConnection);
        KaPaxThread::Mutex_t* const linked = pairMutex.release();
        dataSide.InitPartnerHandler(&connectSide, linked, dataChannel, connectConnection);
        connectSide.SetConnectUri(connectUri);
        dataSide.SetConnectUri(connectUri);
    }
};

}  // namespace RcHandler_LNS

namespace {

const RcHandler_LNS::RcPairMaker pairMaker{};
// Registered while the library loads, before any pool can exist.
[[maybe_unused]] const bool pairMakerRegistered = (KaNuvHttp::DisRelayHandler::RegisterMaker(&pairMaker), true);

}  // namespace

}  // namespace KaNuvRc
