// Recipe: a POST with a body and header fields. Prints the status, the "X-Note" field of the
// answer and its body; exit 0 for a 2xx, 1 for another status, 2 for a failure.
// Usage: post URL [TEXT]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaPaxMsg/Exception_t.h"

using namespace KaNuvHttp;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: post URL [TEXT]\n");
        return 2;
    }
    const char* text = argc > 2 ? argv[2] : "hello";
    try {
        KaPaxConfig::Configuration_t config;
        config.SetAttrValue("NUV_SERVER", "false");  // plain HTTP framing: the body as SetBodyLength says
        HttpClient client(config);
        HttpOutputRequest request = client.CreateRequest(HttpMethod("POST"), KaPaxNet::URI_t(argv[1]));
        // Fields and the length go before the first body byte.
        request.SetHeader(HttpHeaderKey(HttpHeaderKeyTable::ContentType), "text/plain; charset=utf-8");
        request.SetHeader(HttpHeaderKey("X-Note"), "from the post recipe");
        request.SetBodyLength(static_cast<int>(std::strlen(text)));
        request.Write(text, static_cast<int>(std::strlen(text)));
        // Ends the body and waits for the answer (RESPONSE_TIMEOUT).
        HttpInputResponse response = request.ReceiveResponse();
        const char* note = response.GetHeader(HttpHeaderKey("X-Note"));
        std::printf("%s %s\nX-Note: %s\n", response.GetStatus().GetCode(), response.GetStatusMessage(),
                    note ? note : "");
        char buffer[4096];
        for (int n; (n = response.Read(buffer, sizeof buffer)) >= 0;) std::fwrite(buffer, 1, n, stdout);
        std::printf("\n");
        // Close gives the connection back to the client's pool for the next request.
        response.Close();
        return response.GetStatus().GetCode()[0] == '2' ? 0 : 1;
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "post: %s\n",
                     e.GetMessageList().Format(KaPaxMsg::FormatId | KaPaxMsg::FormatText).c_str());
        return 2;
    }
}
