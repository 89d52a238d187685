// The node-side centre of a dispatcher's reverse channels: the handler of the reverse-channel server
// path, and the list of the dispatcher's servers whose reverse administration channels it manages.
// The dispatcher makes one with its first such server and deletes it with its last.
#pragma once
#include <map>
#include "KaNuvCb/CBProcessStatus.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxStr/String_t.h"
#include "KaPaxThread/Mutex_t.h"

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

    explicit NUVReverseChannelHandler(const Dispatcher& dispatcher);
    // The same dispatcher and path, no server.
    NUVReverseChannelHandler(const NUVReverseChannelHandler& other);
    NUVReverseChannelHandler& operator=(const NUVReverseChannelHandler&) = delete;
    ~NUVReverseChannelHandler() override;

    // The data-channel request of a proxy, over one of the node's own administration channels: opens
    // the channel with the request's "NUVRcConnKey" to the proxy (the request's "RCPServerKey", else
    // the administration channel's proxy), hands it to the dispatcher and answers 200. Elsewhere 403;
    // no usable key 400; a dispatcher that cannot serve the channel 503 (each with a close).
    void Process(HttpInputRequest& request, const KaPaxNet::URI_t& uri) override;
    const char* GetURI() override { return path_.c_str(); }
    bool GetThreadAwareFlag() const override { return true; }
    bool GetMemoryBasedFlag() const override { return false; }

    // Manages the server; one already managed (same port, bind address in any case) stays as it is.
    void AddServer(const HttpServer& server);
    // Forgets the server; one not managed changes nothing.
    void RemoveServer(const HttpServer& server);
    // The server's reverse-channel settings changed to `configuration`: a server whose channels it
    // disables is forgotten, one whose channels it enables is managed. True.
    bool ConfigUpdated(const KaPaxConfig::Configuration_t& configuration, const HttpServer& server);
    int GetServerCount();
    // For the first managed server (in server order) whose resource group is `resourceGroup`, byte
    // for byte: the retry of its failed channels; CBProcessNoServer when none matches.
    KaNuvCb::CBProcessStatus RetryFailedRCPConnections(const KaPaxArray::CharArray_t& resourceGroup);
    // A reverse administration connection of the server to the proxy entry `proxyKey` broke. False
    // when the server's channels are not established here.
    bool UpdateRCStatus(const HttpServer& server, const KaPaxStr::String_t& proxyKey, RcStatusEntry status);
    // Each managed server's proxy status report, in server order.
    void WriteServerInfo(const KaPaxIo::OutputStream_t& out, bool html, bool verbose);

    // A bodiless answer with that status that ends the connection.
    static void SendEmptyReply(HttpInputRequest& request, const HttpStatus& status);
    // Splits the ";"-separated list into `uris`, each piece trimmed of blanks; an empty piece gives an
    // empty URI, a last empty piece none. The number of pieces; those beyond `capacity` are not stored.
    static int CreateTargetUri(const char* list, KaPaxNet::URI_t* uris, int capacity);

private:
    // The configured core ID of the server's proxy `proxyKey` (host ":" port); empty when the proxy
    // has none or is not configured.
    KaPaxStr::String_t ProxyCoreId(const HttpServer& server, const KaPaxArray::CharArray_t& proxyKey);
    // Server order: by port, then by bind address ignoring case.
    struct ServerOrder {
        bool operator()(const HttpServer& a, const HttpServer& b) const;
    };
    // What the handler keeps per managed server; the server's channel establisher joins here.
    struct Managed {};

    // Under mutex_.
    void AddServerLocked(const HttpServer& server);
    void RemoveServerLocked(const HttpServer& server);

    Dispatcher dispatcher_;
    const KaPaxArray::CharArray_t path_;
    // Recursive: ConfigUpdated adds and removes servers under it.
    KaPaxThread::Mutex_t mutex_{true};
    std::map<HttpServer, Managed, ServerOrder> servers_;
};

}  // namespace KaNuvHttp
