// The README's first server: answers GET /hello/ on 127.0.0.1 until a line is read from standard input.
// Usage: first_server [port]   (default 8080; 0 takes a free port)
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
    bool GetThreadAwareFlag() const override { return true; }  // may run on several threads at once
    void Process(HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        const char text[] = "Hello from KaNuv\n";
        HttpOutputResponse response = request.CreateResponse(HttpStatus(HttpStatusTable::OK));
        response.SetHeader(HttpHeaderKey(HttpHeaderKeyTable::ContentType), "text/plain");
        response.SetBodyLength(static_cast<int>(std::strlen(text)));
        response.Write(text, static_cast<int>(std::strlen(text)));
        response.Close();
    }
};

int main(int argc, char** argv) {
    try {
        KaPaxConfig::Configuration_t config;
        config.SetAttrValue("SERVER_PORT", argc > 1 ? argv[1] : "8080");
        config.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.1");  // without it: every interface
        HttpServer server(config, "first_server");
        Dispatcher dispatcher(KaPaxConfig::Configuration_t(), true, false);  // multiThreadAware, appThread
        Hello hello;
        dispatcher.Register(&hello);
        dispatcher.AddServer(server, Dispatcher::Options().RegisterWithCb(false));
        std::printf("listening on %d\n", server.GetPort());
        std::fflush(stdout);
        std::getchar();  // the dispatcher's threads serve meanwhile
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(&hello);
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "first_server: %s\n",
                     e.GetMessageList().Format(KaPaxMsg::FormatId | KaPaxMsg::FormatText).c_str());
        return 1;
    }
}
