// Reverse channels between two clients of this process on loopback, built only against the installed
// library: the node's client opens them through HttpClient::CreateReverseChannel (one URI, or the first
// usable one of a list), the proxy's client takes the node's "RCCOMM" with AddReverseChannel, knows its
// own server URI (SetServerUri), takes a data channel out of its pool with GetConnectionObject, asks
// its pool about the node's administration channel (InReversePool, IsSimilarConnectionPresent,
// GetTargetServerUri), takes it out (GetAdminConnectionObject) and sends the request for a data
// channel over it (CreateRcRequest). Exits 0 only when every step is right.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/RcOptions.h"
#include "KaPaxMsg/Exception_t.h"

using namespace KaNuvHttp;
using KaPaxArray::CharArray_t;

namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "reverse_channel: %s\n", what.c_str());
    ++failures;
}

HttpServer LoopbackServer(const char* name) {
    KaPaxConfig::Configuration_t configuration;
    configuration.SetAttrValue("SERVER_PORT", "0");
    configuration.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.1");
    configuration.SetAttrValue("REQUEST_TIMEOUT", "30");
    return HttpServer(configuration, name);
}

std::string Field(HttpInputRequest& request, const char* name) {
    const char* value = request.GetHeader(HttpHeaderKey(name));
    return value ? value : "";
}

// One channel: `open` runs on the node's side while the proxy's server takes the node's "RCCOMM" and
// hands it to the proxy's client; the node's end of the channel, or null. `announced` gets the server
// key the node announced.
std::unique_ptr<HttpServerConnection> Handshake(HttpServer& proxyServer, HttpClient& proxyClient,
                                                const std::function<HttpServerConnection*()>& open,
                                                std::string& announced) {
    std::string proxyFailure = "no RCCOMM";
    std::thread proxy([&] {
        try {
            HttpServerConnection connection = proxyServer.AcceptConnection();
            HttpInputRequest request = connection.ReceiveRequest(false);
            announced = Field(request, "NUVServerKey");
            request->SetRcMode(true);
            connection->SetCurrentRequest(request);
            proxyClient.AddReverseChannel(connection, RcOptions(CharArray_t(Field(request, "NUVConnKey").c_str()),
                                                                CharArray_t(announced.c_str()), KaPaxStr::String_t()));
            proxyFailure.clear();
        } catch (const KaPaxMsg::Exception_t& e) {
            proxyFailure = e.GetMessageList().Format().Std();
        }
    });
    std::unique_ptr<HttpServerConnection> channel;
    try {
        channel.reset(open());
    } catch (...) {
        proxyServer.Interrupt();  // the proxy's accept waits for nobody then
        proxy.join();
        throw;
    }
    proxy.join();
    Check(channel != nullptr, "CreateReverseChannel gave no server connection");
    Check(proxyFailure.empty(), "AddReverseChannel: " + proxyFailure);
    return channel;
}

// Whether the node's end reads the close of the proxy's end at once, not after its time-out.
void ExpectClosedByProxy(HttpServerConnection& channel) {
    const auto start = std::chrono::steady_clock::now();
    bool ended = false;
    try {
        channel.ReceiveRequest(false);
    } catch (const KaPaxMsg::Exception_t&) {
        ended = true;
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    Check(ended && waited < std::chrono::seconds(20), "the node's end did not see the proxy close it");
    channel.Close();
}

}  // namespace

int main() {
    try {
        HttpServer proxyServer = LoopbackServer("rcproxy");
        HttpServer nodeServer = LoopbackServer("rcnode");
        HttpClient proxyClient{KaPaxConfig::Configuration_t()};
        HttpClient nodeClient{KaPaxConfig::Configuration_t()};
        const std::string proxyPort = std::to_string(proxyServer.GetPort());
        const std::string nodeKey = "127.0.0.1:" + std::to_string(nodeServer.GetPort());
        const KaPaxNet::URI_t proxyUri(("http://127.0.0.1:" + proxyPort + "/").c_str());

        const KaPaxNet::URI_t ownUri(("https://127.0.0.1:" + proxyPort + "/").c_str());
        proxyClient.SetServerUri(ownUri);
        Check(proxyClient.GetServerUri().ToString().Std() == ownUri.ToString().Std(), "GetServerUri");

        // A data channel under the key "K7", to one URI.
        std::string announced;
        std::unique_ptr<HttpServerConnection> channel = Handshake(
            proxyServer, proxyClient,
            [&] { return nodeClient.CreateReverseChannel(proxyUri, CharArray_t("K7"), nodeServer); }, announced);
        Check(announced == nodeKey, "the node announced '" + announced + "', not " + nodeKey);
        if (channel) Check((*channel)->GetServerKey().ToStdString() == "127.0.0.1:" + proxyPort, "node's server key");

        // The channel is filed under the node's announced URI and its key, and taken out once.
        const KaPaxNet::URI_t nodeUri(("https://" + nodeKey + "/").c_str());
        Check(proxyClient.GetConnectionObject(nodeUri, RcOptions(CharArray_t("K8"), CharArray_t(), {})) == nullptr,
              "a channel under another key");
        HttpClientConnection* taken = proxyClient.GetConnectionObject(nodeUri, RcOptions(CharArray_t("K7"), {}, {}));
        Check(taken != nullptr, "GetConnectionObject found no channel");
        Check(proxyClient.GetConnectionObject(nodeUri, RcOptions(CharArray_t("K7"), {}, {})) == nullptr,
              "the channel was taken twice");

        // The proxy lets go of its end: the node's end reads the close at once, not its time-out.
        HttpClient::ReleaseConnectionObject(taken);
        if (channel) ExpectClosedByProxy(*channel);

        // An administration channel (key "1") to the first usable URI of a list: the empty one is passed over.
        const RcOptions admin(CharArray_t("1"), CharArray_t(), KaPaxStr::String_t());
        const KaPaxNet::URI_t list[] = {KaPaxNet::URI_t(), proxyUri};
        channel = Handshake(
            proxyServer, proxyClient, [&] { return nodeClient.CreateReverseChannel(list, 2, nodeServer, admin); },
            announced);
        Check(announced == nodeKey, "the list form announced '" + announced + "', not " + nodeKey);
        Check(proxyClient.InReversePool(nodeUri, admin), "InReversePool found no administration channel");
        Check(!proxyClient.InReversePool(nodeUri, KaPaxStr::String_t("no-such-core")),
              "InReversePool found a node by a core ID it does not have");
        KaPaxNet::URI_t found;
        Check(proxyClient.IsSimilarConnectionPresent(nodeUri, admin, found) &&
                  found.GetPort().Std() == std::to_string(nodeServer.GetPort()),
              "IsSimilarConnectionPresent found no channel to the node");
        const KaPaxNet::URI_t target(("https://" + nodeKey + "/K9").c_str());
        const KaPaxNet::URI_t base = proxyClient.GetTargetServerUri(target, admin);
        Check(base.GetPort().Std() == std::to_string(nodeServer.GetPort()),
              "GetTargetServerUri gave '" + base.ToString().Std() + "'");
        Check(proxyClient.GetTargetServerUri(KaPaxNet::URI_t("https://127.0.0.1:1/K9"), admin).ToString().IsEmpty(),
              "GetTargetServerUri found a node that has no channel");
        HttpClientConnection* adminChannel = proxyClient.GetAdminConnectionObject(nodeUri, admin);
        Check(adminChannel != nullptr, "GetAdminConnectionObject found no channel");
        Check(proxyClient.GetAdminConnectionObject(nodeUri, admin) == nullptr,
              "the administration channel was taken twice");
        HttpClient::ReleaseConnectionObject(adminChannel);
        if (channel) ExpectClosedByProxy(*channel);

        // A new administration channel carries the request for the data channel "K9" to the node.
        channel = Handshake(
            proxyServer, proxyClient, [&] { return nodeClient.CreateReverseChannel(&proxyUri, 1, nodeServer, admin); },
            announced);
        {
            HttpOutputRequest request =
                proxyClient.CreateRcRequest(HttpMethod::POST, target, HttpOutputRequest::Options());
            request.Close();
            if (channel) {
                HttpInputRequest asked = channel->ReceiveRequest(false);
                Check(std::string(asked.GetMethod().GetName()) == "GET", "the request for a data channel is no GET");
                Check(Field(asked, "NUVRcConnKey") == "K9", "NUVRcConnKey is '" + Field(asked, "NUVRcConnKey") + "'");
                Check(Field(asked, "NUVRcURI") == ownUri.ToString().Std(),
                      "NUVRcURI is '" + Field(asked, "NUVRcURI") + "'");
            }
        }
        if (channel) channel->Close();
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "reverse_channel: %s\n", e.GetMessageList().Format().c_str());
        return 2;
    }
    if (failures == 0) std::printf("reverse channels between two clients: ok\n");
    return failures == 0 ? 0 : 1;
}
