// The relay side of the relay benchmark (bench/rc/run-relay-bench.sh): a reverse-channel proxy cut
// down to its relay. It listens on 127.0.0.1:PORT; each client sends a CONNECT head, which the
// proxy's server connection reads and answers 200; the proxy's client engine then opens a plain
// data channel to 127.0.0.1:TARGET (with CAFILE: a TLS data channel, the target's certificate
// checked against CAFILE), and the server's socket-set pool relays the two as a pair
// (DisSocketSetPool::AddPair).
//   RcRelayProxy PORT TARGET [CAFILE]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include "KaNuvHttp/DisSocketSetPool.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxNet/ServerSocket_t.h"
#include "KaPaxNet/Socket_t.h"
#include "KaPaxThread/Thread_t.h"

namespace {

void Serve(KaNuvHttp::HttpServer server, KaNuvHttp::HttpClient client, KaNuvHttp::DisSocketSetPool* pool,
           KaPaxNet::Socket_t accepted, int target, bool tls) {
    try {
        auto* connect =
            new KaNuvHttp::HttpServerConnection(KaNuvHttp::HttpServerConnectionImpl::New(server, accepted, nullptr));
        {
            KaNuvHttp::HttpInputRequest request = (*connect)->ReceiveRequest(false, false);
            KaNuvHttp::HttpOutputResponse response =
                request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
            response.SetBodyLength(0);
            response.Close();
        }
        const std::string scheme = tls ? "https" : "http";
        const KaPaxNet::URI_t uri((scheme + "://127.0.0.1:" + std::to_string(target) + "/").c_str());
        auto* dataChannel = new KaNuvHttp::HttpClientConnection(*client.operator->(), uri, target);
        dataChannel->CreateSocketConnection(nullptr, KaPaxArray::CharArray_t(scheme.c_str()));
        dataChannel->GetSocket().SetTcpNoDelay(true);
        accepted.SetTcpNoDelay(true);
        pool->AddPair(connect, dataChannel, KaPaxArray::CharArray_t("sink:1"));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pair failed: %s\n", e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: RcRelayProxy PORT TARGET [CAFILE]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int target = std::atoi(argv[2]);
    KaPaxConfig::Configuration_t serverConfig;
    serverConfig.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.1");
    KaNuvHttp::HttpServer server(serverConfig, "relaybench");
    const bool tls = argc > 3;
    KaPaxConfig::Configuration_t clientConfig;
    if (tls) clientConfig.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", argv[3]);
    KaNuvHttp::HttpClient client{clientConfig};
    KaNuvHttp::Dispatcher dispatcher(KaPaxConfig::Configuration_t(), true, false);
    auto* pool = new KaNuvHttp::DisSocketSetPool(server, dispatcher, false, KaPaxThread::Thread_t::Options_t());
    KaPaxNet::ServerSocket_t listener(port, 256, "127.0.0.1");
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;) {
        KaPaxNet::Socket_t accepted = listener.Accept();
        std::thread(Serve, server, client, pool, accepted, target, tls).detach();
    }
}
