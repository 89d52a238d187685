// The dispatcher's pipelining mode: each served server has an accept thread of its own
// (DisServerHandler), and each accepted connection a thread (DisConnectionHandler).
#include <strings.h>
#include <memory>
#include <vector>
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/dispatcher/DisConnectionSet.h"
#include "KaNuvHttp/dispatcher/DisServerHandler.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

bool DispatcherImpl::ServerOrder::operator()(const HttpServer& a, const HttpServer& b) const {
    const int portA = a->GetPort();
    const int portB = b->GetPort();
    if (portA != portB) return portA < portB;
    return ::strcasecmp(a->GetBindAddress().c_str(), b->GetBindAddress().c_str()) < 0;
}

bool DispatcherImpl::AddPipeliningServer(const HttpServer& server,
                                         const KaPaxThread::Thread_t::Options_t& threadOptions) {
    KaPaxThread::MutexLock_t lock(serverMutex_);
    const auto served = serverMap_.find(server);
    if (served != serverMap_.end()) {
        NUV_TRACE(GetHttpDispTracer, 9, "DispatcherImpl: Server is already added. No further action taken...");
        // Another server object on the port and bind address of a served one is not served.
        return served->first.operator->() == server.operator->();
    }
    if (server->IsInterrupted()) {
        // Removed earlier: its accept thread would only fail on the closed socket.
        NUV_TRACE(GetHttpDispTracer, 9, "DispatcherImpl: Server was stopped before. Not added.");
        return false;
    }
    // The thread's end (DisServerHandler::Done) waits for serverMutex_, so the handler is in the
    // map before it can leave it.
    auto handler = std::make_unique<DisServerHandler>(server, Dispatcher(this), cbMode_);
    KaPaxThread::Thread_t thread("Dispatcher Server Thread", threadOptions);
    thread.Start(handler.get());
    serverMap_.emplace(server, handler.release());
    NUV_TRACE(GetHttpDispTracer, 9,
              "Dispatcher::AddServer() New server added for port: " << server->GetPort() << ", bind address: "
                                                                    << server->GetBindAddress().c_str()
                                                                    << ". New thread started.");
    return true;
}

void DispatcherImpl::StopPipeliningServers(const HttpServer* server) {
    std::vector<std::shared_ptr<DisConnectionSet>> stopped;
    {
        KaPaxThread::MutexLock_t lock(serverMutex_);
        for (auto it = server ? serverMap_.find(*server) : serverMap_.begin(); it != serverMap_.end();) {
            KaNuvCore::Quietly([&] { it->second->Close(); });
            stopped.push_back(it->second->GetConnections());
            NUV_TRACE(GetHttpDispTracer, 9,
                      "Dispatcher::RemoveServer() Server removed for port: "
                          << it->first->GetPort() << ", bind address: " << it->first->GetBindAddress().c_str());
            it = serverMap_.erase(it);
            if (server) break;
        }
    }
    // Outside serverMutex_: a handler still running may use the dispatcher.
    for (const auto& connections : stopped) connections->WaitForCalls();
}

void DispatcherImpl::Done(DisServerHandler* handler) {
    KaPaxThread::MutexLock_t lock(serverMutex_);
    for (auto it = serverMap_.begin(); it != serverMap_.end(); ++it) {
        if (it->second != handler) continue;
        NUV_TRACE(GetHttpDispTracer, 9,
                  "DispatcherImpl::Done() Removing server " << it->first->GetPort() << " from server map.");
        serverMap_.erase(it);
        return;
    }
}

int DispatcherImpl::GetServerCount() {
    KaPaxThread::MutexLock_t lock(serverMutex_);
    return static_cast<int>(serverMap_.size());
}

}  // namespace KaNuvHttp
