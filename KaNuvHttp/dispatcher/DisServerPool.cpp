#include "KaNuvHttp/DisServerPool.h"
#include <strings.h>
#include <algorithm>
#include <string_view>
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/DisSocketSetPool.h"
#include "KaNuvHttp/dispatcher/DisSrvSocketHandler.h"
#include "KaNuvHttp/dispatcher/DisThread.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/ServerSocket_t.h"
#include "KaPaxThread/MutexLock_t.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvHttp {

namespace {

// Server order: port, then bind address ignoring case; equal in both is one key.
int Compare(const HttpServer& a, const HttpServer& b) {
    const int pa = a->GetPort(), pb = b->GetPort();
    if (pa != pb) return pa < pb ? -1 : 1;
    return ::strcasecmp(a->GetBindAddress().c_str(), b->GetBindAddress().c_str());
}

}  // namespace

void SplitCharArray(const KaPaxArray::CharArray_t& in, KaPaxArray::CharArray_t& before, KaPaxArray::CharArray_t& after,
                    char separator) {
    const std::string_view text(in.GetData(), static_cast<size_t>(in.GetLength()));
    const size_t at = text.find(separator);
    if (at == std::string_view::npos) return;
    before = KaPaxArray::CharArray_t(in.GetData(), static_cast<int>(at));
    // Up to the terminating zero: an embedded zero ends the value.
    after = KaPaxArray::CharArray_t(in.c_str() + at + 1);
}

DisServerPool::DisServerPool() { NUV_TRACE(GetHttpDispTracer, 9, "DisServerPool constructor"); }

DisServerPool::~DisServerPool() {
    NUV_TRACE(GetHttpDispTracer, 9, "DisServerPool destructor");
    try {
        Close();
    } catch (...) {
    }
    for (Entry& e : servers_) Drop(e);
}

void DisServerPool::Drop(Entry& entry) {
    KaPaxNet::SocketSet_t::Removal_t removal = KaPaxNet::SocketSet_t::Removal_t::Removed;
    try {
        removal = listeningSet_.Remove(entry.server->GetServerSocket());
    } catch (...) {
    }
    try {
        if (removal != KaPaxNet::SocketSet_t::Removal_t::InProcess) {
            entry.handler.reset();
        } else if (entry.handler->HandOverToRunningProcess()) {
            (void)entry.handler.release();
        } else {
            // Caught entering or leaving its Process, which nothing else would tell us the end of:
            // that one accept (at most its back-off) is waited for, then the handler, and with it
            // its pool, goes now rather than with the dispatcher.
            while (listeningSet_.IsMarkedForRemoval(entry.server->GetServerSocket()))
                KaPaxThread::Thread_t::Sleep(ProcessEndPollMs);
            entry.handler.reset();
        }
    } catch (...) {
    }
    // Closed only now that the set no longer watches it: closing first would wake a listening
    // thread into an accept that fails.
    try {
        entry.server->GetServerSocket().Close();
    } catch (...) {
    }
}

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
    auto pool = std::make_unique<DisSocketSetPool>(server, dispatcher, cbMode, threadOptions);
    auto handler = std::make_unique<DisSrvSocketHandler>(server, pool.get());
    pool.release();  // the listening handler owns its pool from here on
    auto at =
        std::find_if(servers_.begin(), servers_.end(), [&](const Entry& e) { return Compare(server, e.server) < 0; });
    at = servers_.insert(at, Entry{server, std::move(handler)});
    NUV_TRACE(GetHttpDispTracer, 9, "Number of threads: " << threadCount_);
    try {
        if (2 * threadCount_ < static_cast<int>(servers_.size())) {
            NUV_TRACE(GetHttpDispTracer, 9, "DisServerPool: Launching new thread");
            DisThread::Launch(listeningSet_, KaPaxThread::Thread_t::Options_t(), "DisSrvThread");
            ++threadCount_;
        }
        NUV_TRACE(GetHttpDispTracer, 9, "DisServerPool: Adding server to the server socket set.");
        listeningSet_.Add(server->GetServerSocket(), at->handler.get());
    } catch (...) {
        servers_.erase(at);
        throw;
    }
    return true;
}

void DisServerPool::RemoveServer(const HttpServer& server) {
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        auto found = Find(server);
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
    // The dispatcher may serve again: servers added later get a fresh set and listening threads
    // of their own (the closed set's threads end by themselves).
    listeningSet_ = KaPaxNet::SocketSet_t();
    threadCount_ = 0;
}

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

bool DisServerPool::ConfigUpdated(const HttpServer& server) {
    NUV_TRACE(GetHttpDispTracer, 9, "DisServerPool: Updating ServerSocketSet");
    KaPaxThread::MutexLock_t lock(mutex_);
    const KaPaxNet::ServerSocket_t socket = server->GetServerSocket();
    auto found = std::find_if(servers_.begin(), servers_.end(),
                              [&](const Entry& e) { return e.server->GetServerSocket() == socket; });
    if (found == servers_.end()) return false;
    try {
        listeningSet_.Add(socket, found->handler.get());
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetHttpDispTracer, 1, "DisServerPool::ConfigUpdated(): Exception occured: " << e.what());
        return false;
    }
    // The server's key (port, bind address) may have changed: the order follows it.
    std::stable_sort(servers_.begin(), servers_.end(),
                     [](const Entry& a, const Entry& b) { return Compare(a.server, b.server) < 0; });
    return true;
}

std::vector<HttpServer> DisServerPool::GetServers() {
    KaPaxThread::MutexLock_t lock(mutex_);
    std::vector<HttpServer> servers;
    for (const Entry& e : servers_) servers.push_back(e.server);
    return servers;
}

DisSocketSetPool* DisServerPool::GetSocketSetPool(const HttpServer& server) {
    NUV_TRACE(GetHttpDispTracer, 9, "DisServerPool: GetSocketSet Pool");
    KaPaxThread::MutexLock_t lock(mutex_);
    return FindPoolLocked(server);
}

DisSocketSetPool* DisServerPool::FindPoolLocked(const HttpServer& server) {
    auto found = Find(server);
    return found == servers_.end() ? nullptr : found->handler->GetPool();
}

int DisServerPool::GetThreadCount() {
    KaPaxThread::MutexLock_t lock(mutex_);
    return threadCount_;
}

int DisServerPool::GetServerCount() {
    KaPaxThread::MutexLock_t lock(mutex_);
    return static_cast<int>(servers_.size());
}

}  // namespace KaNuvHttp
