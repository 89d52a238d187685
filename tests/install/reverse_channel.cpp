// A reverse channel between two clients of this process on loopback, built only against the installed
// library: the node's client opens it through HttpClient::CreateReverseChannel, the proxy's client
// takes the node's "RCCOMM" with AddReverseChannel, knows its own server URI (SetServerUri) and takes
// the channel out of its pool with GetConnectionObject. Exits 0 only when every step is right.
#include <chrono>
#include <cstdio>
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

}  // namespace

int main() {
    try {
        HttpServer proxyServer = LoopbackServer("rcproxy");
        HttpServer nodeServer = LoopbackServer("rcnode");
        HttpClient proxyClient{KaPaxConfig::Configuration_t()};
        HttpClient nodeClient{KaPaxConfig::Configuration_t()};
        const std::string proxyPort = std::to_string(proxyServer.GetPort());
        const std::string nodeKey = "127.0.0.1:" + std::to_string(nodeServer.GetPort());

        const KaPaxNet::URI_t ownUri(("https://127.0.0.1:" + proxyPort + "/").c_str());
        proxyClient.SetServerUri(ownUri);
        Check(proxyClient.GetServerUri().ToString().Std() == ownUri.ToString().Std(), "GetServerUri");

        // The proxy program's part: one "RCCOMM", handed to its client with the keys it announces.
        std::string announced, proxyFailure = "no RCCOMM";
        std::thread proxy([&] {
            try {
                HttpServerConnection connection = proxyServer.AcceptConnection();
                HttpInputRequest request = connection.ReceiveRequest(false);
                announced = Field(request, "NUVServerKey");
                request->SetRcMode(true);
                connection->SetCurrentRequest(request);
                proxyClient.AddReverseChannel(connection,
                                              RcOptions(CharArray_t(Field(request, "NUVConnKey").c_str()),
                                                        CharArray_t(announced.c_str()), KaPaxStr::String_t()));
                proxyFailure.clear();
            } catch (const KaPaxMsg::Exception_t& e) {
                proxyFailure = e.GetMessageList().Format().Std();
            }
        });
        std::unique_ptr<HttpServerConnection> channel;
        try {
            channel.reset(nodeClient.CreateReverseChannel(
                KaPaxNet::URI_t(("http://127.0.0.1:" + proxyPort + "/").c_str()), CharArray_t("K7"), nodeServer));
        } catch (...) {
            proxyServer.Interrupt();  // the proxy's accept waits for nobody then
            proxy.join();
            throw;
        }
        proxy.join();
        Check(channel != nullptr, "CreateReverseChannel gave no server connection");
        Check(proxyFailure.empty(), "AddReverseChannel: " + proxyFailure);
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
        if (channel) {
            const auto start = std::chrono::steady_clock::now();
            bool ended = false;
            try {
                channel->ReceiveRequest(false);
            } catch (const KaPaxMsg::Exception_t&) {
                ended = true;
            }
            const auto waited = std::chrono::steady_clock::now() - start;
            Check(ended && waited < std::chrono::seconds(20), "the node's end did not see the proxy close it");
            channel->Close();
        }
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "reverse_channel: %s\n", e.GetMessageList().Format().c_str());
        return 2;
    }
    if (failures == 0) std::printf("reverse channel between two clients: ok\n");
    return failures == 0 ? 0 : 1;
}
