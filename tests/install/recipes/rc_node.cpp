// Recipe: a reverse-channel node in one's own program. The node's server opens an administration
// channel to each proxy of RC_CHANNELS (the connection goes out, so a firewall in front of the node
// may drop every inbound one); a client of the proxy reaches "/hello/" through it, in a data channel
// the node opens when the proxy asks (TLS only). The node's server must not be bound to 127.0.0.1 or
// "localhost": such a server opens no reverse channels (the library logs a warning). Clients of the
// proxy name the node by its server key, BIND-ADDRESS:PORT, which the recipe prints. Runs until a line is
// read from standard input.
// Usage: rc_node PROXY-HOST:PORT[,PROXY-CORE-ID] CERT-FILE KEY-FILE CA-FILE BIND-ADDRESS
#include <cstdio>
#include <cstring>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaPaxMsg/Exception_t.h"

using namespace KaNuvHttp;

class Hello : public URIHandler {
public:
    const char* GetURI() override { return "/hello/"; }
    bool GetThreadAwareFlag() const override { return true; }
    void Process(HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        const char text[] = "Hello from behind the firewall\n";
        HttpOutputResponse response = request.CreateResponse(HttpStatus(HttpStatusTable::OK));
        response.SetBodyLength(static_cast<int>(std::strlen(text)));
        response.Write(text, static_cast<int>(std::strlen(text)));
        response.Close();
    }
};

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: rc_node PROXY-HOST:PORT[,PROXY-CORE-ID] CERT-FILE KEY-FILE CA-FILE BIND-ADDRESS\n");
        return 2;
    }
    try {
        KaPaxConfig::Configuration_t config;
        config.SetAttrValue("SERVER_PORT", "0");
        config.SetAttrValue("SERVER_BIND_ADDR", argv[5]);  // an address of this host other than the loopback one
        config.SetAttrValue("ENABLE_REVERSE_ADMIN_CHANNELS", "TRUE");
        config.SetAttrValue("RC_CHANNELS", argv[1]);  // "host:port[,core ID]", several separated by ';'
        // A proxy whose connect timed out or had no route counts as failed; without this setting it
        // is tried again only when the application calls RetryFailedRCPConnections.
        config.SetAttrValue("RETRY_RC_FAILED_CONNECTION", "TRUE");
        config.SetAttrValue("RETRY_INTERVAL", "10");  // seconds between reconnects
        // The channels' TLS sessions present this certificate and check the proxy's against the CAs.
        config.SetAttrValue("SSL_OWN_CERTIFICATE_FILENAME", argv[2]);
        config.SetAttrValue("SSL_PRIVATE_KEY_FILENAME", argv[3]);
        config.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", argv[4]);
        HttpServer server(config, "rc_node");
        Dispatcher dispatcher(KaPaxConfig::Configuration_t(), true, false);
        Hello hello;
        dispatcher.Register(&hello);
        // The dispatcher starts the reverse-channel workers with the server.
        dispatcher.AddServer(server, Dispatcher::Options().RegisterWithCb(false));
        std::printf("node %s:%d serving, channels to %s\n", argv[5], server.GetPort(), argv[1]);
        std::fflush(stdout);
        std::getchar();
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(&hello);
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "rc_node: %s\n",
                     e.GetMessageList().Format(KaPaxMsg::FormatId | KaPaxMsg::FormatText).c_str());
        return 1;
    }
}
