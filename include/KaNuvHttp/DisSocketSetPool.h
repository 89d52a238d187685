// All connections of one server in socket-set mode: their handlers, linked into three buckets that
// bound the idle connections, and the socket sets (each with its own threads) that hold their
// sockets. The pool deletes itself when its server is gone and its last handler has left.
#pragma once
#include <atomic>
#include <memory>
#include <vector>
#include "KaNuvHttp/ConnectionTypeStreams.h"
#include "KaNuvHttp/DisBuckets.h"
#include "KaNuvHttp/DisSocketHandler.h"
#include "KaNuvHttp/DisSocketSet.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaPaxThread/Mutex_t.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvHttp {

class HttpClientConnection;
class HttpServerConnection;

class DisSocketSetPool {
public:
    // MAX_SOCKETSET_THREADS in this range is the thread count of a new set; outside it a set gets
    // a tenth of its size.
    static constexpr int MinSetThreads = 7;
    static constexpr int MaxSetThreads = 59;

    DisSocketSetPool(const HttpServer& server, const Dispatcher& dispatcher, bool cbMode,
                     const KaPaxThread::Thread_t::Options_t& threadOptions);
    ~DisSocketSetPool();
    DisSocketSetPool(const DisSocketSetPool&) = delete;
    DisSocketSetPool& operator=(const DisSocketSetPool&) = delete;

    // Serves a newly accepted socket; evicts the idle connections of the current bucket first when
    // a bucket is over its limit. The socket is closed when its handler cannot be made.
    // `parent`, when given, is the connection the socket was handed over with: the handler takes it
    // (SetParentConnection) before the socket joins a set, so that its first Process already has
    // it; on an exception the caller keeps it.
    DisSocketHandler* AddSocket(const KaPaxIo::Connection_t& socket, DisSocketHandler::Options options,
                                HttpServerConnection* parent = nullptr);
    // Takes the socket out of the sets of ordinary connections, before the reverse-channel code takes
    // its connection over; failures are traced and swallowed.
    void RemoveSocketFromSets(const KaPaxNet::Socket_t& socket);
    // The handler whose peer name is `name` (bucket 1, then 2, then 3): closed and deleted when idle;
    // when busy, its running Process ends the connection and removes it. False when no handler has
    // that name.
    bool RemoveHandler(const KaPaxStr::String_t& name);
    // Relays the bytes between a client's CONNECT connection and a node's data channel: two relay
    // handlers, one per socket, in a relay set with room for both sockets (a new one when none has
    // room). The pool takes both connections over in every case: they go with the pair, and when
    // the pair cannot be made both handlers and both connections are freed before the exception
    // (RuntimeException_t 15 when memory runs out) is passed on.
    void AddPair(HttpServerConnection* connectConnection, HttpClientConnection* dataChannel,
                 const KaPaxArray::CharArray_t& connectUri);

    // For the handlers.
    bool IsInCurrentBucket(const DisGeneralSocketHandler* handler);
    void ActivateHandler(DisGeneralSocketHandler* handler);
    // False when the handler was in no bucket. May delete the pool (see SetToDelete).
    bool RemoveHandlerFromBucket(DisGeneralSocketHandler* handler);
    // Removes `set` when fewer than `count` of its sockets are still in it (sockets taken out
    // whose handlers still run do not count): the handler that took out the set's last socket
    // passes 1. Never the last set.
    void RemoveSocketSet(const KaPaxNet::SocketSet_t& set, int count);
    // The same for the relay sets, called by the relay handlers.
    void RemoveRcSocketSet(const KaPaxNet::SocketSet_t& set, int count);
    // Takes no lock: a handler asks under its own lock, as it goes idle.
    bool IsToBeDeleted();

    // For the listening handler: closes the idle connections of every bucket and the empty sets.
    void FreeResources();
    int GetCounter();
    // How long marking a pool for deletion waits for handlers whose Process was just returning when
    // their socket was taken out (see AwaitsALaterClose); it never waits for a Process at work.
    static constexpr int ClosingTailWaitMs = 5000;
    // The pool deletes itself when its handler count falls to 0; marking it closes the idle
    // connections once more, after the mark, and waits for handlers that await a later close.
    void SetToDelete(bool toDelete);
    int GetNumberOfOpenConnections();
    // The sockets of the relay sets.
    int GetNumberOfRcConnections();
    int GetRcSetCount();

    // The eviction limit per bucket (MAX_CONNECTIONS / 3, truncated); negative: no eviction.
    int GetBucketLimit() const noexcept { return bucketLimit_; }
    int GetSetCount();
    int GetBucketCount(int bucket);
    // The connections whose Process is at work.
    int GetActiveCount();

    // Status report: one incoming-connections row per handler of the three buckets, in bucket order;
    // `row` counts the rows written across servers (it picks the HTML row colour).
    bool WriteAllClientInfo(const KaPaxIo::OutputStream_t& out, bool html, int& row);
    // Every handler's line, into the section of its type.
    bool WriteProxyInfo(ConnectionTypeStreams& streams, bool html);
    // The walks of one bucket behind them (the caller holds the buckets' lock). A handler whose
    // five texts are all empty takes no row and no count; one that throws is left out.
    static void WriteClientRows(const DisBuckets& buckets, int bucket, const KaPaxIo::OutputStream_t& out, bool html,
                                int& row);
    static void WriteHandlerLines(const DisBuckets& buckets, int bucket, ConnectionTypeStreams& streams);

private:
    // Closes the idle handlers of `bucket`; returns how many. Sets it left empty go, but the last.
    int CloseInactiveConnections(int bucket);
    // Under mutex_: closes and drops the sets without a socket in them, keeping one.
    void RemoveEmptySetsLocked();
    // FreeResources under the held lock.
    void FreeResourcesLocked();
    // Under mutex_: a handler of some bucket awaits a later close.
    bool AnyAwaitsALaterCloseLocked();
    // Unlinks under the held lock; true when the pool must now delete itself.
    bool UnlinkLocked(DisGeneralSocketHandler* handler, bool& wasLinked);
    // Under mutex_: the first handler of bucket 1, 2, then 3 whose peer name is `name`.
    DisGeneralSocketHandler* FindHandlerLocked(const KaPaxStr::String_t& name);
    // A new set, appended to `list`; `where` names the caller in the allocation failure.
    DisSocketSet* NewSet(std::vector<std::unique_ptr<DisSocketSet>>& list, const char* where);
    // Under mutex_: evicts the idle connections of the current bucket when a bucket is over its limit.
    void EvictIfOverLimit();
    // Removes `set` from `list` when fewer than `count` of its sockets are still in it; never the last.
    void RemoveSetFrom(std::vector<std::unique_ptr<DisSocketSet>>& list, const KaPaxNet::SocketSet_t& set, int count);
    // Under mutex_; a handler that fails is left out and the walk goes on.
    bool WriteClientInfo(int bucket, const KaPaxIo::OutputStream_t& out, bool html, int& row);
    bool WriteHandlersInfo(int bucket, ConnectionTypeStreams& streams);

    std::vector<std::unique_ptr<DisSocketSet>> sets_;
    // The relay sets: each pair's two sockets share one.
    std::vector<std::unique_ptr<DisSocketSet>> rcSets_;
    HttpServer server_;
    Dispatcher dispatcher_;
    // Recursive: eviction removes handlers from their buckets under the lock that AddSocket holds.
    KaPaxThread::Mutex_t mutex_{true};
    KaPaxThread::Thread_t::Options_t threadOptions_;
    int maxSockets_;
    bool cbMode_;
    // RCMODE of the server's configuration: the relay connections count among the open ones.
    bool rcMode_ = false;
    DisBuckets buckets_;
    int bucketLimit_;
    bool evict_;
    int handlerCount_ = 0;
    // Read by handlers under their own lock, which never takes the pool's: an atomic, not guarded.
    std::atomic<bool> toDelete_{false};
    // Under mutex_: SetToDelete is still closing; the pool is deleted by it, not by the last handler.
    bool closing_ = false;
};

}  // namespace KaNuvHttp
