#include "KaNuvHttp/DisSocketSetPool.h"
#include <thread>
#include <chrono>
#include <new>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Object.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/DisRelayHandler.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/dispatcher/DisSetThreads.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

namespace {

ServerConfig* ConfigOf(const HttpServer& server) { return server.operator->()->GetConfigObject(); }

}  // namespace

DisSocketSetPool::DisSocketSetPool(const HttpServer& server, const Dispatcher& dispatcher, bool cbMode,
                                   const KaPaxThread::Thread_t::Options_t& threadOptions)
    : server_(server),
      dispatcher_(dispatcher),
      threadOptions_(threadOptions),
      maxSockets_(KaPaxNet::SocketSet_t::DefaultMaxSockets),
      cbMode_(cbMode) {
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool constructor");
    const int maxConnections = ConfigOf(server_)->GetMaxConnections();
    bucketLimit_ = maxConnections / 3;
    try {
        const KaPaxStr::String_t rcMode = ConfigOf(server_)->GetConfiguration().GetValue("RCMODE");
        rcMode_ = rcMode.ToLower().Std() == "true";
    } catch (...) {
        rcMode_ = false;
    }
    // A negative limit switches eviction off rather than evicting on every new connection.
    evict_ = maxConnections >= 0;
}

DisSocketSetPool::~DisSocketSetPool() {
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool destructor");
    for (auto& set : sets_) {
        try {
            set->Close();
        } catch (...) {
        }
    }
    NUV_TRACE(GetHttpDispTracer, 9, "Cleaning RC SocketSetList ");
    for (auto& set : rcSets_) {
        try {
            set->Close();
        } catch (...) {
        }
    }
}

DisSocketSet* DisSocketSetPool::NewSet(std::vector<std::unique_ptr<DisSocketSet>>& list, const char* where) {
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool: Creating new socket set");
    const int threads = ConfigOf(server_)->GetMaxSocketSetThreads();
    const int maxHeld = ConfigOf(server_)->GetMaxHeldCallThreads();
    std::unique_ptr<DisSocketSet> set;
    if (threads >= MinSetThreads && threads <= MaxSetThreads)
        set.reset(new (std::nothrow) DisSocketSet(maxSockets_, threadOptions_, threads, maxHeld));
    else
        set.reset(new (std::nothrow) DisSocketSet(maxSockets_, threadOptions_, maxHeld));
    if (!set) KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::HttpDisp, where, __FILE__, __LINE__);
    list.push_back(std::move(set));
    return list.back().get();
}

void DisSocketSetPool::EvictIfOverLimit() {
    if (evict_ && buckets_.AnyAbove(bucketLimit_)) {
        CloseInactiveConnections(buckets_.GetCurrent());
        buckets_.Rotate();
    }
}

DisSocketHandler* DisSocketSetPool::AddSocket(const KaPaxIo::Connection_t& socket, DisSocketHandler::Options options,
                                              HttpServerConnection* parent) {
    auto* handler = new (std::nothrow) DisSocketHandler(server_, dispatcher_, this, cbMode_, std::move(options));
    if (!handler) {
        try {
            socket.Close();
        } catch (...) {
        }
        KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::HttpDisp, "DisSocketSetPool::AddSocket", __FILE__,
                                         __LINE__);
    }
    if (parent) handler->SetParentConnection(parent);
    KaPaxThread::MutexLock_t lock(mutex_);
    ++handlerCount_;
    EvictIfOverLimit();
    buckets_.Insert(handler);
    try {
        // A set with room and a thread not in a call first: one whose threads all hold calls of
        // stalled clients (when no thread can take their places) would leave the new client unserved.
        for (const bool needFreeThread : {true, false}) {
            for (auto& set : sets_) {
                KaPaxThread::MutexLock_t setLock(set->GetMutex());
                const int count = set->GetSocketCount();
                if (count >= maxSockets_ || (needFreeThread && set->GetThreads()->GetFreeCount() < 1)) continue;
                NUV_TRACE(GetHttpDispTracer, 9,
                          "DisSocketSetPool: Using existing socket set (->" << count << " open connections)");
                handler->SetSocketSet(set->GetSocketSet(), socket, set->GetThreads());
                set->AddSocket(socket, handler);
                NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool: socked added.");
                return handler;
            }
        }
        DisSocketSet* set = NewSet(sets_, "DisSocketSetPool::AddSocket");
        try {
            KaPaxThread::MutexLock_t setLock(set->GetMutex());
            handler->SetSocketSet(set->GetSocketSet(), socket, set->GetThreads());
            set->AddSocket(socket, handler);
        } catch (...) {
            // A new set that cannot take its first socket (no descriptor for its poll while the
            // process has none left) is not kept: its threads would wait on it for nothing.
            sets_.pop_back();
            throw;
        }
        return handler;
    } catch (...) {
        // The handler never reached a set: it is ours to drop, with its socket; the parent
        // connection goes back to the caller.
        bool linked = false;
        UnlinkLocked(handler, linked);
        if (parent) (void)handler->ReleaseParentConnection();
        delete handler;
        try {
            socket.Close();
        } catch (...) {
        }
        throw;
    }
}

bool DisSocketSetPool::IsInCurrentBucket(const DisGeneralSocketHandler* handler) {
    KaPaxThread::MutexLock_t lock(mutex_);
    return buckets_.IsInCurrent(handler);
}

void DisSocketSetPool::ActivateHandler(DisGeneralSocketHandler* handler) {
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool: activating handler");
    KaPaxThread::MutexLock_t lock(mutex_);
    buckets_.Activate(handler);
}

bool DisSocketSetPool::UnlinkLocked(DisGeneralSocketHandler* handler, bool& wasLinked) {
    wasLinked = buckets_.Remove(handler);
    if (!wasLinked) return false;
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool: unlinking handler from list");
    --handlerCount_;
    return handlerCount_ == 0 && toDelete_ && !closing_;
}

bool DisSocketSetPool::RemoveHandlerFromBucket(DisGeneralSocketHandler* handler) {
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool: removing handler from bucket");
    bool linked = false;
    bool deleteNow = false;
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        deleteNow = UnlinkLocked(handler, linked);
    }
    // The lock is released before the pool's memory goes.
    if (deleteNow) delete this;
    return linked;
}

int DisSocketSetPool::CloseInactiveConnections(int bucket) {
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool: closing inactive connections in bucket " << bucket);
    int closed = 0;
    DisGeneralSocketHandler* h = buckets_.GetHead(bucket);
    while (h) {
        // A relay handler's Close may delete its partner, which may be h's neighbour: the link is
        // read once Close has returned (h is still linked then).
        const bool closedNow = h->Close();
        DisGeneralSocketHandler* next = h->next;
        if (closedNow) {
            NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool: Closed handler");
            bool linked = false;
            // Called under the caller's lock: the pool never deletes itself here.
            UnlinkLocked(h, linked);
            NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool: deleting handler");
            delete h;
            ++closed;
        }
        h = next;
    }
    if (closed > 0) RemoveEmptySetsLocked();
    NUV_TRACE(GetHttpDispTracer, 9,
              "DisSocketSetPool: 1st bucket: " << buckets_.GetCount(1) << ", 2nd bucket: " << buckets_.GetCount(2)
                                               << ", 3rd bucket: " << buckets_.GetCount(3) << "; closed " << closed
                                               << " connections.");
    return closed;
}

void DisSocketSetPool::RemoveSocketSet(const KaPaxNet::SocketSet_t& set, int count) {
    KaPaxThread::MutexLock_t lock(mutex_);
    RemoveSetFrom(sets_, set, count);
}

void DisSocketSetPool::RemoveRcSocketSet(const KaPaxNet::SocketSet_t& set, int count) {
    KaPaxThread::MutexLock_t lock(mutex_);
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool: Number of open connections " << GetNumberOfRcConnections());
    RemoveSetFrom(rcSets_, set, count);
}

void DisSocketSetPool::RemoveSetFrom(std::vector<std::unique_ptr<DisSocketSet>>& list, const KaPaxNet::SocketSet_t& set,
                                     int count) {
    if (list.size() <= 1) return;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if ((*it)->GetSocketSet() != set) continue;
        try {
            KaPaxThread::MutexLock_t setLock((*it)->GetMutex());
            if ((*it)->GetLiveSocketCount() >= count) return;
            NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool: Removing SocketSet");
            (*it)->Close();
        } catch (...) {
            return;
        }
        list.erase(it);
        return;
    }
}

void DisSocketSetPool::RemoveEmptySetsLocked() {
    for (auto it = sets_.begin(); it != sets_.end() && sets_.size() > 1;) {
        bool empty = false;
        try {
            KaPaxThread::MutexLock_t setLock((*it)->GetMutex());
            empty = (*it)->GetLiveSocketCount() == 0;
            if (empty) {
                NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool: Removing SocketSet");
                (*it)->Close();
            }
        } catch (...) {
            empty = false;
        }
        it = empty ? sets_.erase(it) : it + 1;
    }
}

void DisSocketSetPool::RemoveSocketFromSets(const KaPaxNet::Socket_t& socket) {
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool: Remove socket.");
    try {
        KaPaxThread::MutexLock_t lock(mutex_);
        for (auto& set : sets_) {
            try {
                KaPaxThread::MutexLock_t setLock(set->GetMutex());
                (void)set->RemoveSocket(socket);
            } catch (...) {
            }
            NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool: Removed socket from DisSocketSet.");
        }
    } catch (...) {
        NUV_TRACE(GetHttpDispTracer, 1, "DisSocketSetPool: Remove socket Exception caught.");
    }
}

bool DisSocketSetPool::RemoveHandler(const KaPaxStr::String_t& name) {
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool::RemoveHandler() " << name.c_str());
    bool deleteNow = false;
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        DisGeneralSocketHandler* found = FindHandlerLocked(name);
        if (!found) return false;
        // A busy handler stays in its bucket: taken out, it would never be deleted, and the pool
        // could go while it still runs. Its Process ends the connection and removes it instead.
        if (found->CloseOrEndAfterProcess()) {
            bool linked = false;
            deleteNow = UnlinkLocked(found, linked);
            delete found;
            RemoveEmptySetsLocked();
        }
    }
    // The lock is released before the pool's memory goes.
    if (deleteNow) delete this;
    return true;
}

DisGeneralSocketHandler* DisSocketSetPool::FindHandlerLocked(const KaPaxStr::String_t& name) {
    for (int bucket = 1; bucket <= DisBuckets::BucketCount; ++bucket) {
        for (DisGeneralSocketHandler* h = buckets_.GetHead(bucket); h; h = h->next) {
            try {
                const KaPaxArray::CharArray_t peer = h->GetPeerName();
                NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool::FindInBucket() " << peer.c_str());
                if (peer.View() == name.View()) return h;
            } catch (...) {
                // A handler whose name cannot be had is not the one asked for.
            }
        }
    }
    return nullptr;
}

bool DisSocketSetPool::IsToBeDeleted() { return toDelete_.load(); }

void DisSocketSetPool::FreeResources() {
    KaPaxThread::MutexLock_t lock(mutex_);
    FreeResourcesLocked();
}

void DisSocketSetPool::FreeResourcesLocked() {
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool: freeing ressources.");
    for (int bucket = 1; bucket <= DisBuckets::BucketCount; ++bucket) CloseInactiveConnections(bucket);
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool: Checking existing DisSocketSets");
    for (auto it = sets_.begin(); it != sets_.end();) {
        bool empty = false;
        try {
            KaPaxThread::MutexLock_t setLock((*it)->GetMutex());
            empty = (*it)->GetSocketCount() == 0;
            if (empty) (*it)->Close();
        } catch (...) {
            empty = false;
        }
        if (empty) {
            NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool: deleting empty socketset");
            it = sets_.erase(it);
        } else {
            ++it;
        }
    }
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool: freeing ressources done.");
}

int DisSocketSetPool::GetCounter() {
    KaPaxThread::MutexLock_t lock(mutex_);
    return handlerCount_;
}

void DisSocketSetPool::SetToDelete(bool toDelete) {
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool: Setting to delete");
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        toDelete_ = toDelete;
        if (!toDelete) return;
        closing_ = true;
        // A connection at work may wait for a client that stopped sending or reading; with its
        // server gone it waits no more, so that its handler call ends now (the application may be
        // waiting for that call to deregister the handler).
        for (int bucket = 1; bucket <= DisBuckets::BucketCount; ++bucket)
            for (DisGeneralSocketHandler* h = buckets_.GetHead(bucket); h; h = h->next)
                if (h->IsActive()) h->StopWaiting();
    }
    // A handler whose Process ran through an earlier pass was left alone then; it reads the mark
    // under its own lock as it goes idle, so either it sees the mark and removes itself, or it went
    // idle first and a pass after the mark closes it. One whose socket was taken out while its
    // Process was only returning is closed by a pass once the set has let go of it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ClosingTailWaitMs);
    for (;;) {
        bool waiting = false;
        {
            KaPaxThread::MutexLock_t lock(mutex_);
            FreeResourcesLocked();
            waiting = AnyAwaitsALaterCloseLocked();
        }
        if (!waiting || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool deleteNow = false;
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        closing_ = false;
        // The last handler may have left during the passes, or between the caller's count and this call.
        deleteNow = handlerCount_ == 0;
    }
    if (deleteNow) delete this;
}

bool DisSocketSetPool::AnyAwaitsALaterCloseLocked() {
    for (int bucket = 1; bucket <= DisBuckets::BucketCount; ++bucket)
        for (DisGeneralSocketHandler* h = buckets_.GetHead(bucket); h; h = h->next)
            if (h->AwaitsALaterClose()) return true;
    return false;
}

int DisSocketSetPool::GetNumberOfOpenConnections() {
    KaPaxThread::MutexLock_t lock(mutex_);
    int n = 0;
    for (auto& set : sets_) n += set->GetSocketCount();
    if (rcMode_)
        for (auto& set : rcSets_) n += set->GetSocketCount();
    return n;
}

int DisSocketSetPool::GetNumberOfRcConnections() {
    KaPaxThread::MutexLock_t lock(mutex_);
    int n = 0;
    for (auto& set : rcSets_) n += set->GetSocketCount();
    return n;
}

int DisSocketSetPool::GetRcSetCount() {
    KaPaxThread::MutexLock_t lock(mutex_);
    return static_cast<int>(rcSets_.size());
}

void DisSocketSetPool::AddPair(HttpServerConnection* connectConnection, HttpClientConnection* dataChannel,
                               const KaPaxArray::CharArray_t& connectUri) {
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool: AddPair");
    // The reverse channels register the maker as the library loads, before any pool exists.
    const DisRelayHandler::Maker* maker = DisRelayHandler::GetMaker();
    if (!maker) {
        delete connectConnection;
        delete dataChannel;
        NUV_THROW(KaPaxMsg::RuntimeException_t, HttpDisp,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::NullPointer) << "DisSocketSetPool::AddPair");
    }
    DisRelayHandler* first = maker->New(server_, dispatcher_, this);
    DisRelayHandler* second = maker->New(server_, dispatcher_, this);
    if (!first || !second) {
        delete first;
        delete second;
        delete connectConnection;
        delete dataChannel;
        KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::HttpDisp, "DisSocketSetPool::AddPair", __FILE__,
                                         __LINE__);
    }
    // From Link on the pair owns both connections.
    bool linked = false;
    std::exception_ptr failure;
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        handlerCount_ += 2;
        EvictIfOverLimit();
        buckets_.Insert(first);
        buckets_.Insert(second);
        try {
            const KaPaxNet::Socket_t connectSocket = (*connectConnection)->GetSocket();
            const KaPaxNet::Socket_t dataSocket = dataChannel->GetSocket();
            DisSocketSet* set = nullptr;
            std::unique_ptr<KaPaxThread::MutexLock_t> setLock;
            for (auto& candidate : rcSets_) {
                setLock = std::make_unique<KaPaxThread::MutexLock_t>(candidate->GetMutex());
                // Room for both sockets.
                if (candidate->GetSocketCount() < maxSockets_ - 1) {
                    set = candidate.get();
                    NUV_TRACE(
                        GetHttpDispTracer, 9,
                        "DisSocketSetPool: Using existing socket set with " << set->GetSocketCount() << " sockets");
                    break;
                }
                setLock.reset();
            }
            const bool newSet = !set;
            if (newSet) {
                set = NewSet(rcSets_, "DisSocketSetPool::AddPair");
                setLock = std::make_unique<KaPaxThread::MutexLock_t>(set->GetMutex());
            }
            try {
                first->Init(set->GetSocketSet(), connectSocket, dataSocket);
                second->Init(set->GetSocketSet(), dataSocket, connectSocket);
                maker->Link(*first, *second, dataChannel, connectConnection, connectUri);
                linked = true;
                // A set thread may serve the CONNECT socket as soon as it is in (its client may be
                // gone already): its Process waits for the pair's lock until the pair is complete.
                first->LockPair();
                try {
                    set->AddSocket(connectSocket, first);
                    set->AddSocket(dataSocket, second);
                    first->RegisterInputLayer();
                    second->RegisterInputLayer();
                } catch (...) {
                    first->UnlockPair();
                    throw;
                }
                first->UnlockPair();
                if (newSet)
                    NUV_TRACE(GetHttpDispTracer, 9,
                              "DisSocketSetPool: Socket Set has " << set->GetSocketCount() << " sockets");
            } catch (...) {
                // A new set that could not take the pair is not kept: its threads would wait for nothing.
                if (newSet && set->GetSocketCount() == 0) {
                    setLock.reset();
                    rcSets_.pop_back();
                }
                throw;
            }
        } catch (const KaPaxMsg::Exception_t& e) {
            NUV_TRACE(GetHttpDispTracer, 4, "DisSocketSetPool:AddPair Exception caught " << e.what());
            failure = std::current_exception();
        } catch (...) {
            NUV_TRACE(GetHttpDispTracer, 4, "DisSocketSetPool:AddPair Unknown Exception caught ");
            failure = std::current_exception();
        }
    }
    if (!failure) return;
    // Both handlers go, with the connections. A socket already in the set may have begun a Process:
    // the pair is ended outside the pool's lock, which that Process may be waiting for.
    bool firstToo = true;
    bool secondToo = true;
    if (linked) firstToo = first->EndFromOutside(true, secondToo);
    if (!linked) {
        delete connectConnection;
        delete dataChannel;
    }
    if (secondToo) {
        RemoveHandlerFromBucket(second);
        delete second;
    }
    if (firstToo) {
        // The pool may go with its last handler: nothing of it is touched after this.
        RemoveHandlerFromBucket(first);
        delete first;
    }
    std::rethrow_exception(failure);
}

int DisSocketSetPool::GetSetCount() {
    KaPaxThread::MutexLock_t lock(mutex_);
    return static_cast<int>(sets_.size());
}

int DisSocketSetPool::GetBucketCount(int bucket) {
    KaPaxThread::MutexLock_t lock(mutex_);
    return buckets_.GetCount(bucket);
}

int DisSocketSetPool::GetActiveCount() {
    KaPaxThread::MutexLock_t lock(mutex_);
    int n = 0;
    for (int bucket = 1; bucket <= DisBuckets::BucketCount; ++bucket)
        for (DisGeneralSocketHandler* h = buckets_.GetHead(bucket); h; h = h->next) n += h->IsActive() ? 1 : 0;
    return n;
}

}  // namespace KaNuvHttp
