// A node for the reverse-channel tests: a dispatcher serving the node's server (TLS with the node's
// certificate, or plain) and a client engine that presents the same certificate; it opens
// administration channels to proxies and hands them to its dispatcher.
#pragma once
#include <dirent.h>
#include <string>
#include <utility>
#include <vector>
#include "KaNuvHttp/DisServerPool.h"
#include "KaNuvHttp/DisSocketHandler.h"
#include "KaNuvHttp/DisSocketSetPool.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/RcOptions.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "platform/KaSec/TestPki.h"

namespace KaNuvRcTest {

using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpServer;
using KaNuvHttp::HttpServerConnection;
using KaNuvHttp::RcOptions;
using KaPaxArray::CharArray_t;

// Descriptors the process holds open.
inline int OpenDescriptors() {
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.') ++n;
        ::closedir(dir);
    }
    return n;
}

// A node: its dispatcher serves its TLS (or plain) server and the channels it opens.
class Node {
public:
    Node(KaSecTest::TestPki& pki, const KaSecTest::TestPki::Node* node)
        : dispatcher_(KaPaxConfig::Configuration_t(), true, false) {
        std::vector<std::pair<std::string, std::string>> keys;
        KaPaxConfig::Configuration_t client;
        if (node) {
            keys = {{"SSL_OWN_CERTIFICATE_FILENAME", node->certificateFile},
                    {"SSL_PRIVATE_KEY_FILENAME", node->keyFile},
                    {"SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile()}};
            client.SetAttrValue("SSL_OWN_CERTIFICATE_FILENAME", node->certificateFile.c_str());
            client.SetAttrValue("SSL_PRIVATE_KEY_FILENAME", node->keyFile.c_str());
            client.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile().c_str());
        }
        server_ = KaNuvServerTest::MakeServer(keys, "rcnode");
        client_ = HttpClient(client);
        dispatcher_.AddServer(server_, false);
    }
    ~Node() { dispatcher_.RemoveAllServers(); }

    std::string Key() { return "127.0.0.1:" + std::to_string(server_.GetPort()); }
    HttpServer& Server() { return server_; }
    HttpClient& Client() { return client_; }
    KaNuvHttp::Dispatcher& Dispatcher() { return dispatcher_; }
    KaNuvHttp::DisSocketSetPool* Pool() { return dispatcher_->GetServerPool()->GetSocketSetPool(server_); }

    // Opens an administration channel to the first usable proxy and hands it to the dispatcher.
    HttpServerConnection* Open(const std::vector<std::string>& proxies, const std::string& proxyId = "",
                               const char* key = "1") {
        std::vector<KaPaxNet::URI_t> uris;
        for (const std::string& p : proxies) uris.emplace_back(p.c_str());
        HttpServerConnection* channel = client_->CreateReverseChannel(
            uris.data(), static_cast<int>(uris.size()), server_, RcOptions(CharArray_t(key), {}, proxyId));
        const std::string name = (*channel)->GetServerKey().ToStdString();
        if (!dispatcher_->AddConnection(
                channel, server_,
                KaNuvHttp::DisSocketHandler::Options(KaNuvHttp::DisSocketHandler::Options::ReverseAdmin, name)))
            delete channel;
        return channel;
    }

private:
    KaNuvHttp::Dispatcher dispatcher_;
    HttpServer server_;
    HttpClient client_;
};

}  // namespace KaNuvRcTest
