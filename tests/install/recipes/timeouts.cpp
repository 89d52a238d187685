// Recipe: bounded waits of a client. CONNECTION_TIMEOUT bounds the connect, RESPONSE_TIMEOUT the wait
// for the answer (both in seconds); a response that does not come in time is an
// InterruptedIOException_t, and the request is over. Exit 0 for an answer, 3 for a time-out, 2 for
// another failure.
// Usage: timeouts URL [RESPONSE-SECONDS]
#include <cstdio>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"

using namespace KaNuvHttp;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: timeouts URL [RESPONSE-SECONDS]\n");
        return 2;
    }
    try {
        KaPaxConfig::Configuration_t config;
        config.SetAttrValue("NUV_SERVER", "false");
        config.SetAttrValue("CONNECTION_TIMEOUT", "5");
        config.SetAttrValue("RESPONSE_TIMEOUT", argc > 2 ? argv[2] : "2");
        HttpClient client(config);
        HttpOutputRequest request = client.CreateRequest(HttpMethod("GET"), KaPaxNet::URI_t(argv[1]));
        HttpInputResponse response = request.ReceiveResponse();
        std::printf("%s %s\n", response.GetStatus().GetCode(), response.GetStatusMessage());
        response.Close();
        return 0;
    } catch (const KaPaxIo::InterruptedIOException_t& e) {
        std::printf("timed out: %s\n", e.GetMessageList().Format().c_str());
        return 3;
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "timeouts: %s\n", e.GetMessageList().Format().c_str());
        return 2;
    }
}
