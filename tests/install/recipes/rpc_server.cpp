// Recipe: an RPC server with one operation, "Add", mounted on a dispatcher under "/calc/" on
// 127.0.0.1, called by any SOAP 1.1 client (rpc_add.wsdl describes it; rpc_add_call.py calls it with
// python's zeep). On the wire: a POST of "text/xml" to the base path; the first element of the SOAP
// Body names the method (its namespace is free and is echoed in the answer), its child elements are
// the arguments in order (their names are not looked at); the answer is "<AddResponse>" in the
// method's namespace holding the unqualified "<result>". Listens until a line is read from standard
// input.
// Usage: rpc_server [PORT]   (default: a free port)
#include <charconv>
#include <cstdio>
#include <cstring>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvRpc/RpcCharHandler.h"
#include "KaNuvRpc/RpcServer.h"
#include "KaPaxMsg/Exception_t.h"

// The sum of two integers. A text that is no integer refuses the call: the caller gets a SOAP fault
// with the code "Client" (an IllegalArgumentError_t is the caller's fault, any other failure the
// server's).
class Add : public KaNuvRpc::RpcCharHandler {
public:
    using KaNuvRpc::RpcCharHandler::Process;
    int Process(const char*, bool, int argc, const char** argv) override {
        if (argc != 2) throw KaPaxMsg::IllegalArgumentError_t("Add takes two integers");
        int sum = 0;
        for (int i = 0; i < argc; ++i) {
            int value = 0;
            const char* end = argv[i] + std::strlen(argv[i]);
            const auto [stop, error] = std::from_chars(argv[i], end, value);
            if (error != std::errc() || stop != end || stop == argv[i] || __builtin_add_overflow(sum, value, &sum))
                throw KaPaxMsg::IllegalArgumentError_t("Add takes two integers whose sum is an int");
        }
        return sum;
    }
    void Attach() override {}
    void Detach() override {}
};

int main(int argc, char** argv) {
    try {
        KaPaxConfig::Configuration_t config;
        config.SetAttrValue("SERVER_PORT", argc > 1 ? argv[1] : "0");
        config.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.1");
        KaNuvHttp::HttpServer http(config, "rpc_server");
        KaNuvHttp::Dispatcher dispatcher(config, true, false);
        KaNuvRpc::RpcServer server(config, "/calc/", true);
        Add add;
        server.Register("Add", &add, KaNuvRpc::RpcServerHandler::Options().SetThreadSafe(true));
        // The server is a URI handler of the dispatcher (it could be a message handler of a messenger).
        dispatcher.Register(static_cast<KaNuvHttp::URIHandler*>(server));
        dispatcher.AddServer(http, KaNuvHttp::Dispatcher::Options().RegisterWithCb(false));
        std::printf("listening on %d\n", http.GetPort());
        std::fflush(stdout);
        std::getchar();
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(static_cast<KaNuvHttp::URIHandler*>(server));
        server.Close();
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "rpc_server: %s\n",
                     e.GetMessageList().Format(KaPaxMsg::FormatId | KaPaxMsg::FormatText).c_str());
        return 1;
    }
}
