// Recipe: handlers on the dispatcher. "/echo/" reads the request body as it streams in and sends it
// back with the request's "X-Note" field; "/slow/" answers after five seconds (for the time-outs
// recipe). Listens until a line is read from standard input.
// Usage: handler_server [PORT [ADDRESS]]   (default: a free port on 127.0.0.1)
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaPaxMsg/Exception_t.h"

using namespace KaNuvHttp;

// A streamed handler: Process starts once the head has come and reads the body itself, so a large
// body never sits in memory whole.
class Echo : public URIHandler {
public:
    const char* GetURI() override { return "/echo/"; }
    bool GetThreadAwareFlag() const override { return true; }   // Process may run on several threads at once
    bool GetMemoryBasedFlag() const override { return false; }  // the body is read by Process
    void Process(HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        std::string body;
        char buffer[16384];
        for (int n; (n = request.Read(buffer, sizeof buffer)) >= 0;) body.append(buffer, n);
        HttpOutputResponse response = request.CreateResponse(HttpStatus(HttpStatusTable::OK));
        const char* note = request.GetHeader(HttpHeaderKey("X-Note"));
        response.SetHeader(HttpHeaderKey("X-Note"), note ? note : "");
        response.SetHeader(HttpHeaderKey(HttpHeaderKeyTable::ContentType), "application/octet-stream");
        response.SetBodyLength(static_cast<int>(body.size()));
        // After a length of 0 even an empty Write is refused (nuv-88).
        if (!body.empty()) response.Write(body.data(), static_cast<int>(body.size()));
        response.Close();
    }
};

// A memory-based handler (the default): the dispatcher has read the whole body before Process.
class Slow : public URIHandler {
public:
    const char* GetURI() override { return "/slow/"; }
    bool GetThreadAwareFlag() const override { return true; }
    void Process(HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        HttpOutputResponse response = request.CreateResponse(HttpStatus(HttpStatusTable::OK));
        response.SetBodyLength(0);
        response.Close();
    }
};

int main(int argc, char** argv) {
    try {
        KaPaxConfig::Configuration_t config;
        config.SetAttrValue("SERVER_PORT", argc > 1 ? argv[1] : "0");
        config.SetAttrValue("SERVER_BIND_ADDR", argc > 2 ? argv[2] : "127.0.0.1");  // without it: every interface
        HttpServer server(config, "handler_server");
        Dispatcher dispatcher(KaPaxConfig::Configuration_t(), true, false);
        Echo echo;
        Slow slow;
        // Register before AddServer: the port then never answers 404 for a path this program serves.
        dispatcher.Register(&echo);
        dispatcher.Register(&slow);
        dispatcher.AddServer(server, Dispatcher::Options().RegisterWithCb(false));
        std::printf("listening on %d\n", server.GetPort());
        std::fflush(stdout);
        std::getchar();
        dispatcher.RemoveAllServers();
        // Deregister waits for the calls still running in a handler; the handler may go afterwards.
        dispatcher.Deregister(&slow);
        dispatcher.Deregister(&echo);
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "handler_server: %s\n",
                     e.GetMessageList().Format(KaPaxMsg::FormatId | KaPaxMsg::FormatText).c_str());
        return 1;
    }
}
