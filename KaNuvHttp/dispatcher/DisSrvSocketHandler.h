// The listening handler of one server in socket-set mode: accepts a connection, refuses a host the
// server does not accept, and hands the socket to the server's socket-set pool.
#pragma once
#include <atomic>
#include "KaNuvHttp/HttpServer.h"
#include "KaPaxNet/ServerSocketHandler_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvHttp {

class DisSocketSetPool;

class DisSrvSocketHandler : public KaPaxNet::ServerSocketHandler_t {
public:
    DisSrvSocketHandler(const HttpServer& server, DisSocketSetPool* pool) : server_(server), pool_(pool) {}
    // Frees the pool's idle connections and deletes the pool, or leaves that to its last connection.
    ~DisSrvSocketHandler() override;

    void Process(KaPaxNet::ServerSocket_t& serverSocket) override;
    // For the server pool, once the listening socket left its set while a Process of it ran: true
    // when that Process is still at work and deletes the handler as it ends; false when it has not
    // begun its work or has finished it, so that the caller keeps the handler until the socket set
    // can no longer return into it.
    bool HandOverToRunningProcess();
    // After a failed accept (likely out of descriptors): the idle connections of the process's client
    // and of this server go.
    void CloseUnusedConnections();
    DisSocketSetPool* GetPool() const noexcept { return pool_; }

private:
    void Accept(KaPaxNet::ServerSocket_t& serverSocket);

    HttpServer server_;
    DisSocketSetPool* pool_;
    KaPaxThread::Mutex_t mutex_;
    // Under mutex_: a Process is between its first and its last step.
    bool working_ = false;
    // Under mutex_: the server pool let go of the handler; the working Process deletes it.
    bool handedOver_ = false;
    // An accept failed since the last one that worked: the application log has its line, and the
    // failures that follow (each back-off while threads or descriptors stay short) are traced only.
    std::atomic<bool> acceptFailing_{false};
};

}  // namespace KaNuvHttp
