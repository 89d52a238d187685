/*
 * Exposes an HTTP server as a handle whose methods each pass the call, with the method's name,
 * through NUV_IMPL to the HttpServerImpl it holds. The file also keeps one process-wide server
 * behind a mutex. GetGlobalServer builds that server from the "nuv.http" configuration namespace
 * of the application's resource group the first time it finds none, and SetGlobalServer replaces
 * it. Both take the same lock, so a build and a replacement never interleave.
 */
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvCore/HandleSite.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

namespace {

// The process-wide server and its lock, made on first use and kept to the end.
struct GlobalServer {
    KaPaxThread::Mutex_t mutex;
    HttpServer server;
};

GlobalServer& Global() {
    // A function-local static is initialised once even when several threads call first at the same
    // time; the pointer is never deleted, so no destructor runs for it at exit.
    static GlobalServer* global = new GlobalServer;
    return *global;
}

}  // namespace

HttpServer::HttpServer(const KaPaxConfig::Configuration_t& configuration, const char* name) {
    NUV_CREATE_IMPL(HttpServerImpl, HttpServer, "HttpServer::HttpServer", configuration, name);
}

HttpServer::HttpServer(HttpServerImpl* implementation) : Object(implementation) {}

HttpServer::~HttpServer() = default;

HttpServerImpl* HttpServer::operator->() const noexcept { return static_cast<HttpServerImpl*>(impl); }

HttpServer HttpServer::GetGlobalServer() {
    GlobalServer& g = Global();
    KaPaxThread::MutexLock_t lock(g.mutex);
    // Built only while the held handle is null: once SetGlobalServer has stored a server, no
    // configuration is opened here.
    if (g.server.IsNull()) {
        const KaPaxStr::String_t group = KaPaxRuntime::App_t::GetKAResourceGroup();
        KaPaxConfig::Configuration_t configuration =
            KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.http"), group).Open();
        // The resource group is written into the configuration as HARG_ID before the server is
        // made from it.
        configuration.SetAttrValue("HARG_ID", group.c_str());
        g.server = HttpServer(configuration, "unknown");
    }
    return g.server;
}

void HttpServer::SetGlobalServer(const HttpServer& server) {
    GlobalServer& g = Global();
    KaPaxThread::MutexLock_t lock(g.mutex);
    // Storing a null handle makes the next GetGlobalServer build a fresh server from
    // configuration.
    g.server = server;
}

void HttpServer::SetApplicationInfo(const char* name, const char* version) {
    NUV_IMPL(HttpServerImpl, HttpServer, "HttpServer::SetApplicationInfo()")->SetApplicationInfo(name, version);
}

void HttpServer::SetServerCredentialsProvider(const HttpServerCredentials* provider) {
    NUV_IMPL(HttpServerImpl, HttpServer, "HttpServer::SetServerCredentialsProvider()")
        ->SetServerCredentialsProvider(provider);
}

HttpServerConnection HttpServer::AcceptConnection() {
    return NUV_IMPL(HttpServerImpl, HttpServer, "HttpServer::AcceptConnection()")->AcceptConnection();
}

int HttpServer::GetPort() { return NUV_IMPL(HttpServerImpl, HttpServer, "HttpServer::GetPort()")->GetPort(); }

KaPaxArray::CharArray_t HttpServer::GetProtocol() {
    return NUV_IMPL(HttpServerImpl, HttpServer, "HttpServer::GetProtocol()")->GetProtocol();
}

KaPaxArray::CharArray_t HttpServer::GetBindAddress() {
    return NUV_IMPL(HttpServerImpl, HttpServer, "HttpServer::GetBindAddress()")->GetBindAddress();
}

int HttpServer::GetOpenConnectionCount() {
    return NUV_IMPL(HttpServerImpl, HttpServer, "HttpServer::GetOpenConnectionCount()")->GetOpenConnectionNumber();
}

void HttpServer::Close() { NUV_IMPL(HttpServerImpl, HttpServer, "HttpServer::Close()")->Close(); }

void HttpServer::Interrupt() { NUV_IMPL(HttpServerImpl, HttpServer, "HttpServer::Interrupt()")->Interrupt(); }

}  // namespace KaNuvHttp
