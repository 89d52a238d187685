// Handle on one HTTP server: a listening port that takes SSL and plain HTTP alike,
// its settings, and the admission of accepted connections. Copies share the server.
#pragma once
#include "KaNuvCore/Object.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxConfig/Configuration_t.h"

namespace KaNuvHttp {

class HttpServerImpl;
class HttpServerCredentials;

class HttpServer : public KaNuvCore::Object {
public:
    HttpServer() = default;
    // Creates the server and opens its listening socket; the failures of that pass.
    // `name` is the sender ID when no core ID is configured.
    HttpServer(const KaPaxConfig::Configuration_t& configuration, const char* name);
    // Another handle on a server implementation the library already has.
    explicit HttpServer(HttpServerImpl* implementation);
    ~HttpServer() override;

    // The process-wide server, created from "nuv.http" on first use.
    static HttpServer GetGlobalServer();
    static void SetGlobalServer(const HttpServer& server);

    void SetApplicationInfo(const char* name, const char* version);
    // Not owned; connections created afterwards use it. Null switches authentication off.
    void SetServerCredentialsProvider(const HttpServerCredentials* provider);
    // Blocks until a connection is admitted; KaPaxIo::InterruptedIOException_t
    // (message 100) once the server is interrupted.
    HttpServerConnection AcceptConnection();
    int GetPort();
    KaPaxArray::CharArray_t GetProtocol();
    KaPaxArray::CharArray_t GetBindAddress();
    int GetOpenConnectionCount();
    void Close();
    void Interrupt();

    // Unchecked: null for an empty handle.
    HttpServerImpl* operator->() const noexcept;
};

}  // namespace KaNuvHttp
