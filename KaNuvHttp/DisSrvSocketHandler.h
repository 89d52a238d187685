// The listening handler of one server in socket-set mode: accepts a connection, refuses a host the
// server does not accept, and hands the socket to the server's socket-set pool.
#pragma once
#include "KaNuvHttp/HttpServer.h"
#include "KaPaxNet/ServerSocketHandler_t.h"

namespace KaNuvHttp {

class DisSocketSetPool;

class DisSrvSocketHandler : public KaPaxNet::ServerSocketHandler_t {
public:
    DisSrvSocketHandler(const HttpServer& server, DisSocketSetPool* pool) : server_(server), pool_(pool) {}
    // Frees the pool's idle connections and deletes the pool, or leaves that to its last connection.
    ~DisSrvSocketHandler() override;

    void Process(KaPaxNet::ServerSocket_t& serverSocket) override;
    // After a failed accept (likely out of descriptors): the idle connections of the process's client
    // and of this server go.
    void CloseUnusedConnections();
    DisSocketSetPool* GetPool() const noexcept { return pool_; }

private:
    HttpServer server_;
    DisSocketSetPool* pool_;
};

}  // namespace KaNuvHttp
