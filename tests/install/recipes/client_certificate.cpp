// Recipe: a client that presents a certificate to an HTTPS server and checks the server's against
// its own list of authorities. Prints the status and the body; exit 0 for a 2xx, 1 for another
// status, 2 for a failure (a refused handshake included).
// Usage: client_certificate URL CA-FILE CERT-FILE KEY-FILE [KEY-PASSWORD]
#include <cstdio>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaPaxMsg/Exception_t.h"

using namespace KaNuvHttp;

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: client_certificate URL CA-FILE CERT-FILE KEY-FILE [KEY-PASSWORD]\n");
        return 2;
    }
    try {
        // The TLS files are read from the client's own configuration only, never from a namespace.
        KaPaxConfig::Configuration_t config;
        config.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", argv[2]);
        config.SetAttrValue("SSL_OWN_CERTIFICATE_FILENAME", argv[3]);
        config.SetAttrValue("SSL_PRIVATE_KEY_FILENAME", argv[4]);
        if (argc > 5) config.SetAttrValue("SSL_PRIVATE_KEY_PASSWORD", argv[5]);
        HttpClient client(config);
        HttpOutputRequest request = client.CreateRequest(HttpMethod("GET"), KaPaxNet::URI_t(argv[1]));
        HttpInputResponse response = request.ReceiveResponse();
        // The server's certificate ID, as the handshake showed it.
        const char* server = response.GetOriginatorID();
        std::printf("%s %s (server %s)\n", response.GetStatus().GetCode(), response.GetStatusMessage(),
                    server ? server : "unnamed");
        char buffer[4096];
        for (int n; (n = response.Read(buffer, sizeof buffer)) >= 0;) std::fwrite(buffer, 1, n, stdout);
        response.Close();
        return response.GetStatus().GetCode()[0] == '2' ? 0 : 1;
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "client_certificate: %s\n",
                     e.GetMessageList().Format(KaPaxMsg::FormatId | KaPaxMsg::FormatText).c_str());
        return 2;
    }
}
