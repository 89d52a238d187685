// Recipe: an HTTPS server in one's own program. Answers GET /hello/ over TLS only, on 127.0.0.1,
// until a line is read from standard input; with "require" every client must present a certificate
// that CA-FILE signed, and the answer names the certificate's ID.
// Usage: https_server PORT CERT-FILE KEY-FILE CA-FILE [require]
#include <cstdio>
#include <cstring>
#include <string>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaPaxMsg/Exception_t.h"

using namespace KaNuvHttp;

class Hello : public URIHandler {
public:
    const char* GetURI() override { return "/hello/"; }
    bool GetThreadAwareFlag() const override { return true; }
    void Process(HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        // The peer's certificate ID when it presented one (else the sender's "SenderID" field).
        const char* id = request.GetOriginatorID();
        const std::string text = std::string("Hello over TLS, ") + (id && *id ? id : "anonymous") + "\n";
        HttpOutputResponse response = request.CreateResponse(HttpStatus(HttpStatusTable::OK));
        response.SetHeader(HttpHeaderKey(HttpHeaderKeyTable::ContentType), "text/plain");
        response.SetBodyLength(static_cast<int>(text.size()));
        response.Write(text.data(), static_cast<int>(text.size()));
        response.Close();
    }
};

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: https_server PORT CERT-FILE KEY-FILE CA-FILE [require]\n");
        return 2;
    }
    try {
        KaPaxConfig::Configuration_t config;
        config.SetAttrValue("SERVER_PORT", argv[1]);
        config.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.1");
        config.SetAttrValue("SECURE_COMM", "SSL");  // TLS only on this port
        config.SetAttrValue("SSL_OWN_CERTIFICATE_FILENAME", argv[2]);
        config.SetAttrValue("SSL_PRIVATE_KEY_FILENAME", argv[3]);
        config.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", argv[4]);
        if (argc > 5 && std::strcmp(argv[5], "require") == 0)
            config.SetAttrValue("SSL_CLIENT_VERIFICATION_MODE", "RequireCertificate");
        HttpServer server(config, "https_server");
        // A certificate, key or CA file that cannot be used does not stop the server from being made
        // (the port would listen and refuse every TLS client): the server keeps what it found.
        const KaPaxMsg::MessageList_t unusable = server->GetTlsSettingsErrors();
        if (!unusable.IsEmpty()) {
            std::fprintf(stderr, "https_server: %s\n",
                         unusable.Format(KaPaxMsg::FormatId | KaPaxMsg::FormatText).c_str());
            return 1;
        }
        Dispatcher dispatcher(KaPaxConfig::Configuration_t(), true, false);
        Hello hello;
        dispatcher.Register(&hello);
        dispatcher.AddServer(server, Dispatcher::Options().RegisterWithCb(false));
        std::printf("listening on %d\n", server.GetPort());
        std::fflush(stdout);
        std::getchar();
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(&hello);
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "https_server: %s\n",
                     e.GetMessageList().Format(KaPaxMsg::FormatId | KaPaxMsg::FormatText).c_str());
        return 1;
    }
}
