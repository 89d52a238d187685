// The README's first client: GETs a URL, prints the status line and the body; exits 0 for a 200.
// Usage: first_client [URL [CA-FILE]]   (default http://127.0.0.1:8080/hello/)
#include <cstdio>
#include <cstdlib>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaPaxMsg/Exception_t.h"

int main(int argc, char** argv) {
    const char* url = argc > 1 ? argv[1] : "http://127.0.0.1:8080/hello/";  // no port: the broker port
    try {
        KaPaxConfig::Configuration_t config;
        if (argc > 2) config.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", argv[2]);  // CAs trusted for https
        config.SetAttrValue("NUV_SERVER", "false");  // a server of any maker: bodies as SetBodyLength says
        KaNuvHttp::HttpClient client(config);
        KaNuvHttp::HttpOutputRequest request = client.CreateRequest(KaNuvHttp::HttpMethod("GET"), KaPaxNet::URI_t(url));
        KaNuvHttp::HttpInputResponse response = request.ReceiveResponse();
        std::printf("%s %s\n", response.GetStatus().GetCode(), response.GetStatusMessage());
        char buffer[4096];
        for (int n; (n = response.Read(buffer, sizeof buffer)) >= 0;) std::fwrite(buffer, 1, n, stdout);
        response.Close();
        return std::atoi(response.GetStatus().GetCode()) == 200 ? 0 : 1;
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "first_client: %s\n",
                     e.GetMessageList().Format(KaPaxMsg::FormatId | KaPaxMsg::FormatText).c_str());
        return 2;
    }
}
