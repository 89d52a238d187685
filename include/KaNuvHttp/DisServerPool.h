// The listening side of a dispatcher in socket-set mode: the listening sockets of all its servers in
// one socket set, waited on by ceil(n / 2) threads; each accepted socket goes to its server's
// socket-set pool.
#pragma once
#include <memory>
#include <vector>
#include "KaNuvHttp/ConnectionTypeStreams.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxNet/SocketSet_t.h"
#include "KaPaxThread/MutexLock_t.h"
#include "KaPaxThread/Mutex_t.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvHttp {

class DisSocketSetPool;
class DisSrvSocketHandler;

// Splits `in` at the first `separator` among its bytes (name=value lines): `before` gets the bytes in
// front of it, `after` the text behind it up to the terminating zero. Without a separator both
// outputs stay as they were.
void SplitCharArray(const KaPaxArray::CharArray_t& in, KaPaxArray::CharArray_t& before, KaPaxArray::CharArray_t& after,
                    char separator);

class DisServerPool {
public:
    // How long a listening thread leaves the listening sockets alone after a failed accept, so that
    // an exhausted descriptor table (EMFILE) does not make it spin.
    static constexpr int AcceptBackOffMs = 100;
    // How often a server's removal looks whether the accept it caught just entering or leaving has
    // returned (the wait lasts one accept, at most its back-off).
    static constexpr int ProcessEndPollMs = 1;

    DisServerPool();
    ~DisServerPool();
    DisServerPool(const DisServerPool&) = delete;
    DisServerPool& operator=(const DisServerPool&) = delete;

    // Serves the server's listening socket. Adding the same server again does nothing; another
    // server with the same port and bind address is refused (false).
    bool AddServer(const HttpServer& server, const Dispatcher& dispatcher, bool cbMode,
                   const KaPaxThread::Thread_t::Options_t& threadOptions);
    void RemoveServer(const HttpServer& server);
    // Closes every listening socket and ends the listening threads; accepted connections stay with
    // their socket-set pools, which end with their last connection.
    void RemoveAllServers();
    void Close();
    // After the server re-opened its listening socket (new port or bind address): the entry that
    // holds that socket watches it again. False when no entry holds it or the set refuses it.
    bool ConfigUpdated(const HttpServer& server);
    // The served servers, in server order.
    std::vector<HttpServer> GetServers();
    // The server's socket-set pool, null when the server is not served.
    DisSocketSetPool* GetSocketSetPool(const HttpServer& server);
    // Calls `use` with the server's socket-set pool under this pool's lock, so that the socket-set
    // pool cannot go with its server meanwhile (it deletes itself once its server is removed and
    // its last connection has left). False, without calling it, when the server is not served.
    template <class Use>
    bool WithSocketSetPool(const HttpServer& server, Use&& use) {
        KaPaxThread::MutexLock_t lock(mutex_);
        DisSocketSetPool* pool = FindPoolLocked(server);
        if (!pool) return false;
        use(*pool);
        return true;
    }
    int GetThreadCount();
    int GetServerCount();

    // Status reports, each under the pool's lock. The complete status page of socket-set mode.
    bool WriteServerInfo(const KaPaxIo::OutputStream_t& out, bool html);
    // One row per server: namespace, port, bind address, sockets held by its socket-set pool.
    bool WriteServerConfigInfo(const KaPaxIo::OutputStream_t& out, bool html);
    // The accepted connections of each server (text) and the proxy form's closing title.
    bool WriteOutboundServerInfo(const KaPaxIo::OutputStream_t& out, bool html);
    // Each server's queued connect connections and its connections, into the sections.
    bool WriteProxyServerInfo(ConnectionTypeStreams& streams, bool html);

private:
    struct Entry {
        HttpServer server;
        std::unique_ptr<DisSrvSocketHandler> handler;
    };

    std::vector<Entry>::iterator Find(const HttpServer& server);
    DisSocketSetPool* FindPoolLocked(const HttpServer& server);
    // Takes the entry's listening socket out of the set, lets go of its handler (after the accept it
    // caught just entering or leaving its Process has returned), then closes the socket.
    void Drop(Entry& entry);
    // Under mutex_.
    void WriteServerRows(const KaPaxIo::OutputStream_t& out, bool html);

    int threadCount_ = 0;
    // In server order (port, then bind address ignoring case).
    std::vector<Entry> servers_;
    KaPaxThread::Mutex_t mutex_;
    KaPaxNet::SocketSet_t listeningSet_;
};

}  // namespace KaNuvHttp
