// Handle on a dispatcher: it serves the requests of its servers and hands each one to the
// handler registered for the longest prefix of its path. Copies share the dispatcher.
#pragma once
#include "KaNuvCore/Object.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxConfig/Configuration_t.h"

namespace KaNuvHttp {

class ClientHandler;
class DispatcherImpl;
class HttpOutputRequest;
class HttpServer;
class URIHandler;

class Dispatcher : public KaNuvCore::Object {
public:
    // How a server is added. Copying copies the values.
    class Options {
    public:
        // The broker's authentication methods; 1 is the default.
        using Authenticate = int;

        Options& RegisterWithCb(bool registerWithCb) {
            registerWithCb_ = registerWithCb;
            return *this;
        }
        Options& SetAuthenticationMethod(Authenticate method) {
            method_ = method;
            return *this;
        }
        bool RegisterWithCb() const noexcept { return registerWithCb_; }
        Authenticate GetAuthenticationMethod() const noexcept { return method_; }

    private:
        bool registerWithCb_ = true;
        Authenticate method_ = 1;
    };

    Dispatcher() = default;
    Dispatcher(const KaPaxConfig::Configuration_t& config, bool multiThreadAware, bool appThread);
    explicit Dispatcher(DispatcherImpl* implementation);
    ~Dispatcher() override;

    // False when a different server with the same port and bind address is served already.
    bool AddServer(const HttpServer& server, bool registerWithCb);
    bool AddServer(const HttpServer& server, const Options& options);
    void RemoveServer(const HttpServer& server);
    void RemoveAllServers();
    void Register(URIHandler* handler);
    void Deregister(URIHandler* handler);
    // With the application-thread option: runs the queued requests on the calling thread (true when
    // one ran), waiting up to `timeoutMs` for one.
    bool ProcessQueued(int timeoutMs);
    // Sends the prepared request (head and body written, not closed) on a thread of its own and hands
    // the response to the handler there. Returns once that thread has started.
    void SendClientRequest(const HttpOutputRequest& request, ClientHandler* handler) const;

    // Asks the reverse-channel handler to retry the failed channels of the server whose resource
    // group is `key`: 0, 11 when none had failed, 10 when no server has that resource group, 13
    // when the dispatcher has no reverse-channel handler. `flag` is not used.
    int RetryFailedRCPConnections(const KaPaxArray::CharArray_t& key, bool flag);

    // Unchecked: null for an empty handle.
    DispatcherImpl* operator->() const noexcept;

    // The process-wide dispatcher, created from "nuv.http" on first use.
    static Dispatcher GetGlobalDispatcher();
    static void SetGlobalDispatcher(const Dispatcher& dispatcher);
};

}  // namespace KaNuvHttp
