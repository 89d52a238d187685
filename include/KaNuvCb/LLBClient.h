// The older broker client, kept for applications written against it: registers a
// server's base path with the local broker, locates a path through a host's broker
// and pings a server. New code uses the functions of KaNuvCb/KaNuvCb.h.
#pragma once
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxNet/URI_t.h"

namespace KaNuvHttp {

class HttpServer;

class LLBClient {
public:
    LLBClient() = default;
    ~LLBClient() = default;

    // Registers `basePath` as given (the URL gets a '/' in front when it has none) for the
    // server's port, protocol and bind address; a refused first try is retried by a
    // "LLB Client register thread". False when no file or thread could be prepared.
    static bool Register(const KaPaxArray::CharArray_t& basePath, const HttpServer& server);
    // Ends this process's retry of the path, then deregisters it under the server's
    // protocol and port. True when the broker answered 200.
    static bool DeRegister(const KaPaxArray::CharArray_t& basePath, const HttpServer& server);
    // Asks the broker of `host` (a host name, or "host:port" for another port) where
    // `basePath` is served. Without an answer the protocol is empty, the port -1 and the bind
    // address as passed; failures of the request are not thrown.
    static void LocateServer(const char* host, const KaPaxArray::CharArray_t& basePath,
                             KaPaxArray::CharArray_t& protocol, KaPaxArray::CharArray_t& bindAddress, int& port);
    // Whether the server (its ping page when the URI names another port than the broker's)
    // answers "Ping" with 200.
    static bool PingServer(const KaPaxNet::URI_t& uri);
};

}  // namespace KaNuvHttp
