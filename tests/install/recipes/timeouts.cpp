// Recipe: bounded waits of a client. RESPONSE_TIMEOUT (seconds) bounds the wait for the answer: a response
// that does not come in time is an InterruptedIOException_t, and the request is over. The connect is bounded
// by the process-wide connect time-out of the sockets (30 s unless the program sets another), not by a
// setting of the client: CONNECTION_TIMEOUT is how long an idle pooled connection may wait for its next
// request. A connect that does not finish in time is a ConnectionTimeoutException_t.
// Exit 0 for an answer, 3 for a response time-out, 4 for a connect time-out, 2 for another failure.
// Usage: timeouts URL [RESPONSE-SECONDS [CONNECT-SECONDS]]
#include <cstdio>
#include <cstdlib>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/Socket_t.h"

using namespace KaNuvHttp;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: timeouts URL [RESPONSE-SECONDS [CONNECT-SECONDS]]\n");
        return 2;
    }
    const char* const format = "%s\n";
    try {
        // Every connect of the process that names no time of its own, the client's included.
        if (argc > 3) KaPaxNet::Socket_t::SetDefaultConnectTimeout(std::atoi(argv[3]) * 1000);
        KaPaxConfig::Configuration_t config;
        config.SetAttrValue("NUV_SERVER", "false");
        config.SetAttrValue("RESPONSE_TIMEOUT", argc > 2 ? argv[2] : "2");
        HttpClient client(config);
        HttpOutputRequest request = client.CreateRequest(HttpMethod("GET"), KaPaxNet::URI_t(argv[1]));
        HttpInputResponse response = request.ReceiveResponse();
        std::printf("%s %s\n", response.GetStatus().GetCode(), response.GetStatusMessage());
        response.Close();
        return 0;
    } catch (const KaPaxNet::ConnectionTimeoutException_t& e) {
        std::printf("connect timed out: ");
        std::printf(format, e.GetMessageList().Format(KaPaxMsg::FormatId | KaPaxMsg::FormatText).c_str());
        return 4;
    } catch (const KaPaxIo::InterruptedIOException_t& e) {
        std::printf("timed out: ");
        std::printf(format, e.GetMessageList().Format(KaPaxMsg::FormatId | KaPaxMsg::FormatText).c_str());
        return 3;
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "timeouts: %s\n",
                     e.GetMessageList().Format(KaPaxMsg::FormatId | KaPaxMsg::FormatText).c_str());
        return 2;
    }
}
