// The node-side centre of a dispatcher's reverse channels: the handler of the reverse-channel server
// path, and the list of the dispatcher's servers whose reverse administration channels it manages.
// The dispatcher makes one with its first such server and deletes it with its last.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include "KaNuvHttp/CBProcessStatus.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxStr/String_t.h"
#include "KaPaxThread/CondVar_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvRc {
class RACEstablisher;
}  // namespace KaNuvRc

namespace KaNuvHttp {

// What a broken reverse administration connection reports about its proxy entry.
struct RcStatusEntry {
    // A channel that broke and waits to be established again.
    static constexpr int Pending = 2;
    int state = 0;
    KaPaxArray::CharArray_t text;
};

class NUVReverseChannelHandler : public URIHandler {
public:
    static constexpr const char* Path = "/com.qx.ka.nuv.rcserver/";
    // Makes a server's establisher, not yet started (KaNuvRc::RACEstablisherFactory::Create unless
    // a test puts its own in place).
    using EstablisherMaker = std::function<KaNuvRc::RACEstablisher*(const Dispatcher&, const HttpServer&)>;

    explicit NUVReverseChannelHandler(const Dispatcher& dispatcher);
    // The same dispatcher and path, no server.
    NUVReverseChannelHandler(const NUVReverseChannelHandler& other);
    NUVReverseChannelHandler& operator=(const NUVReverseChannelHandler&) = delete;
    // Stops and deletes the establishers of the servers still managed.
    ~NUVReverseChannelHandler() override;

    // The data-channel request of a proxy, over one of the node's own administration channels: opens
    // the channel with the request's "NUVRcConnKey" to the proxy (the request's "RCPServerKey", else
    // the administration channel's proxy), hands it to the dispatcher and answers 200. Elsewhere 403;
    // no usable key 400; a dispatcher that cannot serve the channel 503 (each with a close). A
    // channel that cannot be opened is answered 502, and the administration channel stays; one to a
    // proxy whose certificate is not of its configured core ID ends it (the exception passes on).
    void Process(HttpInputRequest& request, const KaPaxNet::URI_t& uri) override;
    const char* GetURI() override { return path_.c_str(); }
    bool GetThreadAwareFlag() const override { return true; }
    bool GetMemoryBasedFlag() const override { return false; }

    // The calls below find a server's establisher under the handler's mutex and call it outside:
    // the mutex guards the list of servers alone and is never held while an establisher works, so
    // the dispatcher's threads never wait behind a server that is being stopped.

    // Manages the server with a new establisher, started; one already managed (same port, bind
    // address in any case) stays as it is. The establisher of a server removed before, which may
    // still be ending (its Stop waits for the attempts of its workers, or a call still holds it),
    // has ended first: it closes its channels by the proxies' names, which the new one's carry too.
    void AddServer(const HttpServer& server);
    // Forgets the server: its establisher is stopped, and deleted by the last call that holds it.
    // One not managed changes nothing.
    void RemoveServer(const HttpServer& server);
    // Runs the server's establisher again (starts workers for pending proxies).
    void CreateAdminConnections(const HttpServer& server);
    // The server reloads its reverse-channel settings from `configuration`; when they changed, its
    // establisher reloads them, or the server is forgotten when they disable its channels; a server
    // not managed whose settings enable them is added. True.
    bool ConfigUpdated(const KaPaxConfig::Configuration_t& configuration, const HttpServer& server);
    int GetServerCount();
    // For the first managed server (in server order) whose resource group is `resourceGroup`, byte
    // for byte: the retry of its failed channels; CBProcessNoServer when none matches.
    KaNuvCb::CBProcessStatus RetryFailedRCPConnections(const KaPaxArray::CharArray_t& resourceGroup);
    // Sets the status of the server's proxy `proxyKey` (a broken administration connection reports
    // {Pending, "CONNECTION BROKEN"}) and, when the proxy is known, runs the establisher again.
    // False when the server or the proxy is not known.
    bool UpdateRCStatus(const HttpServer& server, const KaPaxStr::String_t& proxyKey, RcStatusEntry status);
    // Each managed server's proxy status report, in server order.
    void WriteServerInfo(const KaPaxIo::OutputStream_t& out, bool html, bool verbose);

    // A bodiless answer with that status that ends the connection.
    static void SendEmptyReply(HttpInputRequest& request, const HttpStatus& status);
    // Splits the ";"-separated list into `uris`, each piece trimmed of blanks; an empty piece gives an
    // empty URI, a last empty piece none. The number of pieces; those beyond `capacity` are not stored.
    static int CreateTargetUri(const char* list, KaPaxNet::URI_t* uris, int capacity);

    // For tests: servers added from now on get their establisher from `maker`.
    void SetEstablisherMaker(EstablisherMaker maker);

private:
    // The configured core ID of the server's proxy `proxyKey` (host ":" port); empty when the proxy
    // has none or is not configured.
    KaPaxStr::String_t ProxyCoreId(const HttpServer& server, const KaPaxArray::CharArray_t& proxyKey);
    // Server order: by port, then by bind address ignoring case.
    struct ServerOrder {
        bool operator()(const HttpServer& a, const HttpServer& b) const;
    };
    // Held by every call that uses it; the last holder deletes it.
    using Establisher = std::shared_ptr<KaNuvRc::RACEstablisher>;

    // The end of an establisher the handler made: deletes it and, when it had been removed, counts
    // it out of the server's removed establishers.
    struct EstablisherEnd {
        NUVReverseChannelHandler* handler;
        HttpServer server;
        // Set, under the handler's mutex, when the establisher leaves the list.
        bool removed = false;
        void operator()(KaNuvRc::RACEstablisher* establisher) noexcept;
    };

    // Server identity: the engines of two server objects never mix.
    struct SameServer {
        bool operator()(const HttpServer& a, const HttpServer& b) const { return a.operator->() < b.operator->(); }
    };

    // The server's establisher, null when the server is not managed.
    Establisher Find(const HttpServer& server);
    // The client engine that opens the server's data channels: one per managed server, made from
    // its creating configuration on first use and kept until the server is removed; a server not
    // managed (removed while its request ran) gets one of its own for this channel.
    HttpClient ChannelClient(const HttpServer& server);
    // Stops it (its workers have left on return) and lets go of it.
    static void StopEstablisher(Establisher establisher) noexcept;

    Dispatcher dispatcher_;
    const KaPaxArray::CharArray_t path_;
    // Guards servers_, clients_ and maker_ only; nothing else is called under it.
    KaPaxThread::Mutex_t mutex_;
    std::map<HttpServer, Establisher, ServerOrder> servers_;
    // Only for servers in servers_: RemoveServer drops a server's engine with its establisher.
    std::map<HttpServer, HttpClient, SameServer> clients_;
    EstablisherMaker maker_;
    // Per server, its removed establishers not yet deleted; ended_ is signalled as one goes.
    std::map<HttpServer, int, ServerOrder> removed_;
    KaPaxThread::CondVar_t ended_;
};

}  // namespace KaNuvHttp
