// The dispatcher's engine: its mode, the handler registry and the routing of a request path
// to the handler of its longest registered prefix.
#pragma once
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "KaNuvHttp/CBProcessStatus.h"
#include "KaNuvHttp/ClientHandler.h"
#include "KaNuvHttp/ConnectionTypeStreams.h"
#include "KaNuvHttp/DisHandlerUse.h"
#include "KaNuvHttp/DisSocketHandler.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxRef/RefCounted_t.h"
#include "KaPaxStr/String_t.h"
#include "KaPaxThread/CondVar_t.h"
#include "KaPaxThread/Mutex_t.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvHttp {

class DisInfoHandler;
class DisInfoModule;
class DisServerPool;
class DisServerHandler;
class HttpClientConnection;
class NUVReverseChannelHandler;

class DispatcherImpl : public KaPaxRef::RefCounted_t {
public:
    // The built-in information pages answer every path under this prefix.
    static constexpr const char* InfoPagePrefix = "/Brantholm/Kavelin/NUV/";
    // The path a reverse-channel server is reached at.
    static constexpr const char* RcServerPath = "/com.qx.ka.nuv.rcserver/";

    DispatcherImpl(const KaPaxConfig::Configuration_t& config, bool multiThreadAware, bool appThread);
    ~DispatcherImpl() override;
    void DestroyThis() override;

    bool IsMultiThreadAware() const noexcept { return multiThreadAware_; }
    bool GetAppThreadFlag() const noexcept { return appThread_; }
    bool IsPipelining() const noexcept { return pipelining_; }
    bool IsCbMode() const noexcept { return cbMode_; }

    // `only`: the handler becomes the default one and takes every request the information
    // pages and the reverse-channel path do not; null removes the default handler.
    // A handler that leaves the registry (replaced or deregistered) is detached once the calls
    // running in it have ended, so that the application may delete it when these return; calls
    // from that handler's own Process on the calling thread are not waited for.
    void Register(URIHandler* handler, bool only);
    void Deregister(URIHandler* handler);

    // The handler of `path` (a normalised request path), null when none. The caller sets `lock`
    // to null and `isDefault` to false; `lock` comes back as the lock to hold around Process.
    // `uri` is rewritten relative to the found prefix except in CB mode. `use`, when given, receives
    // the handler's registry record (null for the information pages): it keeps the handed-out lock
    // alive past a Deregister, and the caller enters a DisHandlerUse::Call, after taking the lock,
    // before it touches the handler.
    URIHandler* GetURIHandler(std::string_view path, KaPaxThread::Mutex_t*& lock, KaPaxNet::URI_t& uri, bool& isDefault,
                              std::shared_ptr<DisHandlerUse>* use = nullptr);
    URIHandler* GetURIHandler(const KaPaxStr::String_t& path, KaPaxThread::Mutex_t*& lock, KaPaxNet::URI_t& uri,
                              bool& isDefault, std::shared_ptr<DisHandlerUse>* use = nullptr) {
        return GetURIHandler(path.View(), lock, uri, isDefault, use);
    }

    // `uri` with its path replaced by the part of `path` (a normalised request path) below the first
    // `keyLength` bytes, escaped again ("/" when nothing follows); scheme, host, query and fragment kept.
    static KaPaxNet::URI_t Relative(const KaPaxNet::URI_t& uri, const std::string& path, size_t keyLength);
    // The same in place, in the storage `uri` holds already (a request's routing allocates nothing).
    static void MakeRelative(KaPaxNet::URI_t& uri, std::string_view path, size_t keyLength);

    // The information pages' handler; until they are served, paths under InfoPagePrefix find none.
    void SetInfoHandler(URIHandler* handler) noexcept { infoHandler_.store(handler); }

    // Serves the server (socket-set mode). Adding the same server again changes nothing; a
    // different server with the port and bind address of a served one is refused (false).
    bool AddServer(const HttpServer& server, const Dispatcher::Options& options,
                   const KaPaxThread::Thread_t::Options_t& threadOptions);
    bool AddServer(const HttpServer& server, bool registerWithCb,
                   const KaPaxThread::Thread_t::Options_t& threadOptions);
    void RemoveServer(const HttpServer& server);
    // Closes every server's listening socket and ends the listening threads.
    void RemoveAllServers();
    // Closes the listening sockets; accepted connections go on being served.
    void CloseAllServer();
    // Null in pipelining mode.
    DisServerPool* GetServerPool() const noexcept { return serverPool_.get(); }

    // False, with nothing changed, when the configuration asks for another mode or CB mode.
    bool ConfigUpdated(const KaPaxConfig::Configuration_t& config);
    // After the server re-opened its listening socket for a new port or bind address: it is served
    // there. False when the server is not served here (and in pipelining mode).
    bool ConfigUpdated(const HttpServer& server);
    // Registers `path` with the broker for every served server.
    void RegisterWithCb(const KaPaxArray::CharArray_t& path, const Dispatcher::Options& options);

    // Pipelining mode (DispatcherPipelining.cpp): one accept thread per served server.
    // A server handler whose thread ends leaves the server map.
    void Done(DisServerHandler* handler);
    // Pipelining mode: the number of servers served.
    int GetServerCount();

private:
    // Server order: by port, then by bind address ignoring case.
    struct ServerOrder {
        bool operator()(const HttpServer& a, const HttpServer& b) const;
    };
    bool AddPipeliningServer(const HttpServer& server, const KaPaxThread::Thread_t::Options_t& threadOptions);
    // Stops the servers' accept threads and connections (all when `server` is null), then waits
    // until no handler call runs on their connections any more.
    void StopPipeliningServers(const HttpServer* server);
    // Under serverMutex_.
    std::map<HttpServer, DisServerHandler*, ServerOrder> serverMap_;

public:
    // Status reports; they only read, while other threads serve.
    // The status page: the server pool's (socket-set mode), the reverse-channel proxy form, or the
    // pipelining servers' table. `verbose` only matters to the reverse-channel proxy's section. True.
    bool WriteServerInfo(const KaPaxIo::OutputStream_t& out, bool html, bool verbose);
    // The server rows of the server pool; false, writing nothing, in pipelining mode.
    bool WriteServerConfigInfo(const KaPaxIo::OutputStream_t& out, bool html);
    // Every connection of every server into the caller's sections; false, writing nothing, in
    // pipelining mode.
    bool WriteProxyServerInfo(ConnectionTypeStreams& streams, bool html) const;
    // The form of the status page of a dispatcher that hosts a reverse-channel proxy (no page frame).
    void WriteRcProxyServerInfo(const KaPaxIo::OutputStream_t& out, bool html, bool verbose);
    // The status page of pipelining mode over `servers`, in server order.
    static void WritePipeliningServerInfo(const KaPaxIo::OutputStream_t& out, bool html,
                                          const std::vector<HttpServer>& servers);

    // Information modules: each gets a page under InfoPagePrefix and a section of the details page.
    // The module is not owned; Deregister returns once no page can call it any more.
    void Register(DisInfoModule* module);
    void Deregister(DisInfoModule* module);
    DisInfoHandler& GetInfoPages() const noexcept { return *infoPages_; }

private:
    // The servers of pipelining mode in server order; the caller holds serverMutex_.
    std::vector<HttpServer> PipeliningServersLocked() const;

    // Shared, so that a record handed out to a running Process outlives its registry entry.
    using HandlerEntry = std::shared_ptr<DisHandlerUse>;

    // Waits for the calls of a handler that left the registry, then detaches it.
    static void Retire(const HandlerEntry& entry);

    void RegisterAllPaths(const HttpServer& server, const Dispatcher::Options& options);
    // Registers every path for every server with the broker; called without the dispatcher's locks.
    void RegisterPaths(const std::vector<KaPaxArray::CharArray_t>& paths, const std::vector<HttpServer>& servers,
                       const Dispatcher::Options& options);

    std::map<std::string, HandlerEntry> handlerMap_;
    std::unique_ptr<DisServerPool> serverPool_;
    // Made with the dispatcher and routed to through infoHandler_ until the dispatcher goes.
    std::unique_ptr<DisInfoHandler> infoPages_;
    // Library-owned, never removed while requests run.
    std::atomic<URIHandler*> infoHandler_{nullptr};
    // Under handlerMapMutex_: a call's record is taken together with the handler.
    HandlerEntry defaultHandler_;
    HandlerEntry rcPathHandler_;
    KaPaxThread::Mutex_t serverMutex_;
    KaPaxThread::Mutex_t globalHandlerMutex_;
    KaPaxThread::Mutex_t handlerMapMutex_;
    KaPaxThread::Mutex_t queueMutex_;
    KaPaxConfig::Configuration_t config_;
    const bool multiThreadAware_;
    const bool appThread_;
    bool cbMode_ = false;
    bool pipelining_ = false;

    // Requests run on the application's own thread (DispatcherQueue.cpp) and client requests
    // answered on threads of their own (DispatcherClient.cpp).
public:
    // With the application-thread option the dispatching threads hand each routed request here in
    // place of calling its handler.
    void Queue(HttpInputRequest& request);
    // Runs the queued requests on the calling thread until the queue is empty; waits up to
    // `timeoutMs` for one when it is empty. True when at least one ran. One caller at a time: the
    // request being run stays first in the queue until it is done.
    bool ProcessQueued(int timeoutMs);
    int GetQueuedCount();
    // Sends the request on a "Dispatcher Client Thread" and hands its response to the handler there.
    void SendClientRequest(const HttpOutputRequest& request, ClientHandler* handler);

private:
    bool ServesAnyServer();
    void RunQueued(HttpInputRequest& request);

    // Under queueMutex_.
    std::deque<HttpInputRequest> queue_;
    KaPaxThread::CondVar_t queueCondition_;
    // Under serverMutex_. Shared with the client threads that run under them; kept until the
    // dispatcher goes.
    std::map<ClientHandler*, std::shared_ptr<KaPaxThread::Mutex_t>> clientHandlerLocks_;
    // Reverse channels (DispatcherRc.cpp).
public:
    // The retry of the failed reverse channels of the server whose resource group is `key`;
    // CBProcessNoHandler without a reverse-channel handler. `flag` is not used.
    KaNuvCb::CBProcessStatus RetryFailedRCPConnections(const KaPaxArray::CharArray_t& key, bool flag);
    // The reverse-channel handler, null when the dispatcher has none. The handle keeps it alive for
    // its holder after the dispatcher let go of it.
    std::shared_ptr<NUVReverseChannelHandler> GetReverseChannelHandler();
    // The dispatcher hosts a reverse-channel handler.
    bool IsRcProxyCreated() const noexcept { return rcProxyCreated_.load(); }
    // A server whose reverse administration channels are enabled, and whose bind address is not
    // exactly "localhost" or "127.0.0.1", joins the reverse-channel handler, made for the first one.
    void CheckRcProxy(const HttpServer& server);
    // The server's reverse-channel settings changed to `config`. True.
    bool RcConfigUpdated(const KaPaxConfig::Configuration_t& config, const HttpServer& server);
    // Socket-set mode: the server's socket sets serve the connection's requests (type 2) or those of
    // a reverse administration channel (type 3, named by its target). True when the dispatcher took
    // the connection object over (it deletes it when the connection ends); false, with nothing done,
    // in pipelining mode or for a server not served here: the caller keeps it.
    bool AddConnection(HttpServerConnection* connection, const HttpServer& server, DisSocketHandler::Options options);
    // Takes the connection out of the server's socket sets, from within the Process of its current
    // request: its handler lets go of it when that request ends.
    void RemoveConnection(const HttpServer& server, const HttpServerConnection& connection);
    // Ends the reverse administration connection named `name`; false when none has that name.
    bool RemoveRAConnection(const HttpServer& server, const KaPaxStr::String_t& name);
    // Socket-set mode: the server's relay sets copy the bytes between a client's CONNECT connection
    // and a node's data channel, both ways. True when the dispatcher took both connections over (also
    // when the pair could not be made: they are freed before the exception passes on); false, with
    // nothing done, in pipelining mode or for a server not served here: the caller keeps them.
    bool AddPair(const HttpServer& server, HttpServerConnection* serverConnection,
                 HttpClientConnection* clientConnection, const KaPaxArray::CharArray_t& connectUri);

private:
    // RemoveServer: the handler forgets the server, and goes with its last one.
    void RemoveRcServer(const HttpServer& server);
    // RemoveAllServers: the handler goes.
    void ReleaseRcHandler();
    // Under rcLifeMutex_.
    void CreateRcHandlerLocked();
    void ReleaseRcHandlerLocked();

    // Serialises the handler's making and release (application threads: servers added, removed,
    // configuration changes); held across the path's registration.
    KaPaxThread::Mutex_t rcLifeMutex_;
    // Guards rcHandler_ for its readers on the dispatching threads; a leaf lock.
    KaPaxThread::Mutex_t rcMutex_;
    std::shared_ptr<NUVReverseChannelHandler> rcHandler_;
    // The dispatcher hosts a reverse-channel handler (the status page then takes its proxy form);
    // true exactly while rcHandler_ is set.
    std::atomic<bool> rcProxyCreated_{false};
};

}  // namespace KaNuvHttp
