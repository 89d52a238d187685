/*
 * Keeps the socket-set-mode servers sorted by port, then bind address, each with a listening
 * handler that owns its socket-set pool. All listening sockets share one socket set served by
 * DisThread threads, one thread per two servers, rounded up. mutex_ guards servers_ and
 * threadCount_. Drop takes a handler out of the set before its socket is closed.
 */
#include "KaNuvHttp/DisServerPool.h"
#include <strings.h>
#include <algorithm>
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/DisSocketSetPool.h"
#include "KaNuvHttp/DisSrvSocketHandler.h"
#include "KaNuvHttp/DisThread.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/ServerSocket_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

namespace {

// Server order: port, then bind address ignoring case; equal in both is one key.
int Compare(const HttpServer& a, const HttpServer& b) {
    // For example, port 80 sorts before 8080, and "LOCALHOST" and "localhost" on the same port
    // compare 0, which makes them the same key.
    const int pa = a->GetPort(), pb = b->GetPort();
    if (pa != pb) return pa < pb ? -1 : 1;
    return ::strcasecmp(a->GetBindAddress().c_str(), b->GetBindAddress().c_str());
}

}  // namespace

DisServerPool::DisServerPool() { NUV_TRACE(GetHttpDispTracer, 9, "DisServerPool constructor"); }

// Close failures are swallowed so that each handler is still dropped; clearing retired_ then
// destroys the handlers kept while they were running.
DisServerPool::~DisServerPool() {
    NUV_TRACE(GetHttpDispTracer, 9, "DisServerPool destructor");
    try {
        Close();
    } catch (...) {
    }
    for (Entry& e : servers_) Drop(e);
    retired_.clear();
}

void DisServerPool::Drop(Entry& entry) {
    // If Remove throws, the handler counts as removed and is deleted.
    KaPaxNet::SocketSet_t::Removal_t removal = KaPaxNet::SocketSet_t::Removal_t::Removed;
    try {
        removal = listeningSet_.Remove(entry.server->GetServerSocket());
    } catch (...) {
    }
    try {
        // A handler is kept alive only when a thread is running it right now (InProcess). It is
        // then either handed over to that running call, with the pool giving up ownership, or
        // parked in retired_ until the pool is destroyed. In every other case it is deleted.
        if (removal != KaPaxNet::SocketSet_t::Removal_t::InProcess)
            entry.handler.reset();
        else if (entry.handler->HandOverToRunningProcess())
            (void)entry.handler.release();
        else
            retired_.push_back(std::move(entry.handler));
    } catch (...) {
    }
    // Closed only now that the set no longer watches it: closing first would wake a listening
    // thread into an accept that fails.
    try {
        entry.server->GetServerSocket().Close();
    } catch (...) {
    }
}

// Matches by key, not identity, so a different server object with the same port and address is
// found too.
std::vector<DisServerPool::Entry>::iterator DisServerPool::Find(const HttpServer& server) {
    return std::find_if(servers_.begin(), servers_.end(),
                        [&](const Entry& e) { return Compare(e.server, server) == 0; });
}

bool DisServerPool::AddServer(const HttpServer& server, const Dispatcher& dispatcher, bool cbMode,
                              const KaPaxThread::Thread_t::Options_t& threadOptions) {
    KaPaxThread::MutexLock_t lock(mutex_);
    auto found = Find(server);
    if (found != servers_.end()) {
        // The same server again is no change; another one under the same key would leave a
        // listening socket nobody removes.
        return found->server == server;
    }
    // The pool stays in a unique_ptr until the handler exists, so a failed handler allocation
    // still frees it.
    auto pool = std::make_unique<DisSocketSetPool>(server, dispatcher, cbMode, threadOptions);
    auto handler = std::make_unique<DisSrvSocketHandler>(server, pool.get());
    pool.release();  // the listening handler owns its pool from here on
    auto at =
        std::find_if(servers_.begin(), servers_.end(), [&](const Entry& e) { return Compare(server, e.server) < 0; });
    at = servers_.insert(at, Entry{server, std::move(handler)});
    NUV_TRACE(GetHttpDispTracer, 9, "Number of threads: " << threadCount_);
    try {
        // With no threads, the first server launches one; the second does not, since 2 < 2 fails;
        // the third launches another. These threads get default options; threadOptions reach only
        // the pool.
        if (2 * threadCount_ < static_cast<int>(servers_.size())) {
            NUV_TRACE(GetHttpDispTracer, 9, "DisServerPool: Launching new thread");
            DisThread::Launch(listeningSet_, KaPaxThread::Thread_t::Options_t(), "DisSrvThread");
            ++threadCount_;
        }
        NUV_TRACE(GetHttpDispTracer, 9, "DisServerPool: Adding server to the server socket set.");
        listeningSet_.Add(server->GetServerSocket(), at->handler.get());
    } catch (...) {
        // A failed launch or Add takes the entry out again, which destroys its handler.
        servers_.erase(at);
        throw;
    }
    return true;
}

void DisServerPool::RemoveServer(const HttpServer& server) {
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        auto found = Find(server);
        // Only the very object that was added is dropped; another server with the same key falls
        // through.
        if (found != servers_.end() && found->server == server) {
            Drop(*found);
            servers_.erase(found);
            return;
        }
    }
    // Not served here: its listening socket is closed all the same.
    try {
        server->GetServerSocket().Close();
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetHttpDispTracer, 9, "DisServerPool::RemoveServer(): Exception occured: " << e.what());
    } catch (...) {
    }
}

// Unlike Close, drops each handler first and empties servers_.
void DisServerPool::RemoveAllServers() {
    KaPaxThread::MutexLock_t lock(mutex_);
    for (Entry& e : servers_) {
        Drop(e);
        try {
            e.server->Close();
        } catch (...) {
        }
    }
    servers_.clear();
    NUV_TRACE(GetHttpDispTracer, 9, "DisServerPool: Closing SrvSocketSet");
    try {
        listeningSet_.Close();
    } catch (...) {
    }
}

// Closes the servers and the socket set but keeps the entries, so the destructor still drops their
// handlers.
void DisServerPool::Close() {
    NUV_TRACE(GetHttpDispTracer, 9, "DisServerPool: Closing server");
    KaPaxThread::MutexLock_t lock(mutex_);
    for (Entry& e : servers_) {
        try {
            e.server.Close();
        } catch (...) {
        }
    }
    NUV_TRACE(GetHttpDispTracer, 9, "DisServerPool: Closing SrvSocketSet");
    try {
        listeningSet_.Close();
    } catch (...) {
    }
}

DisSocketSetPool* DisServerPool::GetSocketSetPool(const HttpServer& server) {
    NUV_TRACE(GetHttpDispTracer, 9, "DisServerPool: GetSocketSet Pool");
    KaPaxThread::MutexLock_t lock(mutex_);
    auto found = Find(server);
    return found == servers_.end() ? nullptr : found->handler->GetPool();
}

int DisServerPool::GetThreadCount() {
    KaPaxThread::MutexLock_t lock(mutex_);
    return threadCount_;
}

}  // namespace KaNuvHttp
