// A small reverse-channel proxy program for tests, on the library's exported operations: a
// dispatcher and a server (TLS that requires client certificates, or plain) whose default handler
// takes every "RCCOMM" out of the dispatcher's socket sets and hands it to AddReverseChannel, and
// a client engine whose reverse-connection pool then holds the nodes' channels. Server keys can be
// bound to core IDs: a channel for a bound key is accepted only from the node with that ID. It
// records what it saw of each "RCCOMM" and sends requests to nodes over their channels. A CONNECT
// for a node with a channel here is answered 200 and spliced onto a data channel that the node
// opens when asked over its administration channel (the relay pairs of the server's socket-set
// pool). Used in process by the tests and as the child program of the kill tests (tests/rcproxy).
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/RcOptions.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvRcTest {

struct RcProxySettings {
    // Empty: plain HTTP.
    std::string certificateFile;
    std::string keyFile;
    std::string caFile;
    // Server key ("host:port") -> the core ID its channel must come from.
    std::map<std::string, std::string> bindings;
    // The port to listen on; 0: any free one.
    int port = 0;
    // Asked for each "RCCOMM" with the server key it announces, on the dispatcher's threads: true
    // drops the connection unanswered, as a proxy that fails in the middle of a handshake would.
    std::function<bool(const std::string& serverKey)> dropHandshake;
};

// What the proxy saw of one "RCCOMM" and what became of it.
struct RccommRecord {
    std::string method;
    std::string path;
    // Name ": " value, in the order the request lists them.
    std::vector<std::string> fields;
    std::string contentLength;
    std::string connKey;
    std::string peerId;
    // "turned", "dropped", or the failure of AddReverseChannel.
    std::string outcome;
};

class RcProxy : public KaNuvHttp::URIHandler {
public:
    explicit RcProxy(RcProxySettings settings)
        : settings_(std::move(settings)), dispatcher_(KaPaxConfig::Configuration_t(), true, false) {
        KaPaxConfig::Configuration_t server;
        server.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.1");
        server.SetAttrValue("REQUEST_TIMEOUT", "10");
        if (settings_.port > 0) server.SetAttrValue("SERVER_PORT", std::to_string(settings_.port).c_str());
        if (!settings_.certificateFile.empty()) {
            server.SetAttrValue("SSL_OWN_CERTIFICATE_FILENAME", settings_.certificateFile.c_str());
            server.SetAttrValue("SSL_PRIVATE_KEY_FILENAME", settings_.keyFile.c_str());
            server.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", settings_.caFile.c_str());
            server.SetAttrValue("SSL_CLIENT_VERIFICATION_MODE", "RequireCertificate");
        }
        server_ = KaNuvHttp::HttpServer(server, "rcproxy");
        client_ = KaNuvHttp::HttpClient(KaPaxConfig::Configuration_t());
        dispatcher_.Register(this);
        dispatcher_.AddServer(server_, false);
    }
    ~RcProxy() override {
        // The splicing threads end within their bounded waits; none starts once stopping is set.
        std::vector<std::thread> splicers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            splicers.swap(splicers_);
        }
        for (std::thread& t : splicers) t.join();
        dispatcher_.RemoveAllServers();
        dispatcher_.Deregister(this);
        // The dispatcher's handlers are gone: the connection objects they left to us go too (the
        // channels hold connections of their own).
        std::lock_guard<std::mutex> lock(mutex_);
        taken_.clear();
    }
    RcProxy(const RcProxy&) = delete;
    RcProxy& operator=(const RcProxy&) = delete;

    int Port() { return server_.GetPort(); }
    KaNuvHttp::HttpClient& Client() { return client_; }
    KaNuvHttp::Dispatcher& GetDispatcher() { return dispatcher_; }
    KaNuvHttp::HttpServer& Server() { return server_; }

    // "target known|unknown" for each CONNECT.
    std::vector<std::string> Connects() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connects_;
    }
    // CONNECT tunnels spliced onto a data channel so far.
    int Spliced() const { return spliced_.load(); }
    // Why CONNECT tunnels could not be spliced, in order.
    std::vector<std::string> SpliceFailures() {
        std::lock_guard<std::mutex> lock(mutex_);
        return spliceFailures_;
    }

    std::vector<RccommRecord> Records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    // Waits until `count` "RCCOMM"s have been handled; false after `limit`.
    bool WaitRecords(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (Records().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // A GET over the administration channel of the node announced as `serverKey`: the status code
    // and the body, or "<no channel>" / "<failed: ...>".
    std::string Get(const std::string& serverKey, const std::string& path) {
        const KaPaxNet::URI_t base(("https://" + serverKey + "/").c_str());
        KaNuvHttp::HttpClientConnection* channel = client_->GetAdminConnectionObject(base, KaNuvHttp::RcOptions());
        if (!channel) return "<no channel>";
        try {
            KaNuvHttp::HttpOutputRequest request = channel->CreateRequest(
                KaNuvHttp::HttpMethod(KaNuvHttp::HttpMethod::GET),
                KaPaxNet::URI_t(("https://" + serverKey + path).c_str()), false, false, KaPaxStr::String_t());
            request.Close();
            KaNuvHttp::HttpInputResponse response = request.ReceiveResponse();
            std::string body = std::string(response.GetStatus().GetCode()) + " ";
            char buffer[4096];
            for (int n; (n = response.Read(buffer, sizeof buffer)) >= 0;) body.append(buffer, static_cast<size_t>(n));
            response.Close();
            return body;
        } catch (const KaPaxMsg::Exception_t& e) {
            return std::string("<failed: ") + e.what() + ">";
        }
    }

    // Closes the administration channel of the node announced as `serverKey`, if pooled.
    bool DropChannel(const std::string& serverKey) {
        const KaPaxNet::URI_t base(("https://" + serverKey + "/").c_str());
        KaNuvHttp::HttpClientConnection* channel = client_->GetAdminConnectionObject(base, KaNuvHttp::RcOptions());
        if (!channel) return false;
        channel->Shutdown();
        KaNuvHttp::HttpClientImpl::Destroy(channel);
        return true;
    }

    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        const std::string method = request.GetMethod().GetName();
        if (method == "RCCOMM") return Rccomm(request);
        if (method == "CONNECT") return Connect(request);
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::NotFound));
        response.SetBodyLength(0);
        response.Close();
    }
    const char* GetURI() override { return "/"; }
    bool GetThreadAwareFlag() const override { return true; }

private:
    static std::string Field(KaNuvHttp::HttpInputRequest& request, const char* name) {
        const char* value = request.GetHeader(KaNuvHttp::HttpHeaderKey(name));
        return value ? value : "";
    }

    // A CONNECT for a node without a channel here is refused with 503, and the connection ends.
    // Otherwise it is answered 200, the connection leaves the dispatcher's socket sets, and a thread
    // of ours asks the node for a data channel and splices the two: the data channel's handshake
    // needs the dispatcher's threads, which this one must not hold up.
    void Connect(KaNuvHttp::HttpInputRequest& request) {
        const KaPaxNet::URI_t target = request->GetURI();
        const std::string nodeKey = target.GetHost().Std() + ":" + target.GetPort().Std();
        const KaPaxNet::URI_t node(("https://" + nodeKey + "/").c_str());
        const bool known = !client_->GetTargetServerUri(node, KaNuvHttp::RcOptions()).ToString().IsEmpty();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connects_.push_back(target.ToString().Std() + (known ? " known" : " unknown"));
        }
        if (known) {
            KaNuvHttp::HttpServerConnection connection = request.GetConnection();
            // The connection is the tunnel's now: no automatic answer, and the dispatcher's end of
            // the request leaves it open.
            request->SetRcMode(true);
            connection->SetRcMode(true);
            dispatcher_->RemoveConnection(server_, connection);
            connection->SetCurrentRequest(request);
            {
                // The dispatcher's connection object is ours once this request has ended; the
                // pair gets a handle of its own.
                std::lock_guard<std::mutex> lock(mutex_);
                taken_.emplace_back(connection->GetServerConnection());
            }
            try {
                connection->SendProxyResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
            } catch (const KaPaxMsg::Exception_t&) {
                connection->SetRcMode(false);
                connection.Close();
                return;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                connection->SetRcMode(false);
                connection.Close();
                return;
            }
            splicers_.emplace_back(&RcProxy::Splice, this, nodeKey, target.ToString().Std(),
                                   std::make_unique<KaNuvHttp::HttpServerConnection>(connection));
            return;
        }
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::ServiceUnavailable));
        response.SetConnectionClose();
        response.SetBodyLength(0);
        response.Close();
    }

    void Rccomm(KaNuvHttp::HttpInputRequest& request) {
        RccommRecord record;
        record.method = request.GetMethod().GetName();
        record.path = request->GetURI().GetPath().Std();
        for (int i = 0; i < request.GetHeaderCount(); ++i)
            record.fields.push_back(std::string(request.GetHeaderKey(i).GetName()) + ": " + request.GetHeaderValue(i));
        record.contentLength = Field(request, "Content-Length");
        const std::string connKey = Field(request, "NUVConnKey");
        record.connKey = connKey;
        const std::string serverKey = Field(request, "NUVServerKey");
        KaNuvHttp::HttpServerConnection connection = request.GetConnection();
        record.peerId = connection.GetOriginatorID();
        if (settings_.dropHandshake && settings_.dropHandshake(serverKey)) {
            // Still the dispatcher's connection: closed here, it is ended there.
            connection.Close();
            record.outcome = "dropped";
            std::lock_guard<std::mutex> lock(mutex_);
            records_.push_back(record);
            return;
        }
        // The connection is the channel's now: no automatic answer, no socket set.
        request->SetRcMode(true);
        dispatcher_->RemoveConnection(server_, connection);
        connection->SetCurrentRequest(request);
        const auto bound = settings_.bindings.find(serverKey);
        const std::string id = bound == settings_.bindings.end() ? std::string() : bound->second;
        try {
            client_->AddReverseChannel(
                connection, KaNuvHttp::RcOptions(KaPaxArray::CharArray_t(connKey), KaPaxArray::CharArray_t(serverKey),
                                                 KaPaxStr::String_t(id)));
            record.outcome = "turned";
        } catch (const KaPaxMsg::Exception_t& e) {
            record.outcome = e.GetMessageList().Format().Std();
        }
        // A channel that turned is the client engine's now, which holds the connection until the
        // channel goes (a node's next channel replaces it): the dispatcher's handler lets go of
        // its connection object when this request ends. A refused one was closed, and the
        // dispatcher ends it.
        if (record.outcome == "turned") connection->SetServerConnection(nullptr);
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(record);
    }

    // The data-channel request for a new key over the node's administration channel, the node's
    // 200 with that key, the channel's handshake here, then the pair. A tunnel that cannot be
    // spliced is closed.
    void Splice(std::string nodeKey, std::string connectUri, std::unique_ptr<KaNuvHttp::HttpServerConnection> tunnel) {
        const std::string key = "K" + std::to_string(++nextKey_);
        KaNuvHttp::HttpClientConnection* channel = nullptr;
        try {
            {
                // One request at a time: it borrows the node's only administration channel.
                std::lock_guard<std::mutex> lock(rcRequestMutex_);
                KaNuvHttp::HttpOutputRequest request = client_->CreateRcRequest(
                    KaNuvHttp::HttpMethod(KaNuvHttp::HttpMethod::GET),
                    KaPaxNet::URI_t(("https://" + nodeKey + "/com.qx.ka.nuv.rcserver/" + key).c_str()),
                    KaNuvHttp::HttpOutputRequest::Options());
                request.Close();
                KaNuvHttp::HttpInputResponse response = request.ReceiveResponse();
                const std::string status = response.GetStatus().GetCode();
                const char* echoed = response.GetHeader(KaNuvHttp::HttpHeaderKey("NUVRcConnKey"));
                char buffer[256];
                while (response.Read(buffer, sizeof buffer) >= 0) {
                }
                response.Close();
                if (status != "200" || !echoed || key != echoed)
                    return SpliceFailed(*tunnel, key + ": the node answered " + status);
            }
            // The node answers once its channel has turned; ours is pooled once the handshake here
            // has read the node's turn-around.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!Turned(key)) {
                if (std::chrono::steady_clock::now() > deadline) return SpliceFailed(*tunnel, key + ": no channel");
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            channel = client_->GetConnectionObject(KaPaxNet::URI_t(("https://" + nodeKey + "/").c_str()),
                                                   KaNuvHttp::RcOptions(KaPaxArray::CharArray_t(key), {}, {}));
            if (!channel) return SpliceFailed(*tunnel, key + ": channel not pooled");
            if (dispatcher_->AddPair(server_, tunnel.get(), channel, KaPaxArray::CharArray_t(connectUri))) {
                (void)tunnel.release();
                ++spliced_;
                return;
            }
            KaNuvHttp::HttpClientImpl::Destroy(channel);
            SpliceFailed(*tunnel, key + ": no pair");
        } catch (const KaPaxMsg::Exception_t& e) {
            SpliceFailed(*tunnel, key + ": " + e.GetMessageList().Format().Std());
        }
    }
    bool Turned(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const RccommRecord& r : records_)
            if (r.connKey == key) return r.outcome == "turned";
        return false;
    }
    void SpliceFailed(KaNuvHttp::HttpServerConnection& tunnel, const std::string& why) {
        tunnel->SetRcMode(false);
        tunnel.Close();
        std::lock_guard<std::mutex> lock(mutex_);
        spliceFailures_.push_back(why);
    }

    RcProxySettings settings_;
    KaNuvHttp::Dispatcher dispatcher_;
    KaNuvHttp::HttpServer server_;
    KaNuvHttp::HttpClient client_;
    std::mutex mutex_;
    std::vector<RccommRecord> records_;
    std::vector<std::string> connects_;
    std::vector<std::unique_ptr<KaNuvHttp::HttpServerConnection>> taken_;
    std::mutex rcRequestMutex_;
    std::atomic<int> nextKey_{0};
    std::atomic<int> spliced_{0};
    bool stopping_ = false;
    std::vector<std::thread> splicers_;
    std::vector<std::string> spliceFailures_;
};

}  // namespace KaNuvRcTest
