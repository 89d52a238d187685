// An RPC server: SOAP calls posted under one base path go to the handler registered for
// their method (the first element of the SOAP Body; its child elements are the arguments, in
// order). A call that fails, and a request that is no readable SOAP call ("Content-Type" missing
// or not "text/xml", a malformed envelope), are answered 500 with a SOAP fault; a method that is
// not registered gets a bare 404, an authorization failure a bare 403. The answer echoes the
// method element's namespace in "<MethodResponse>" and holds the unqualified "<result>". It runs
// on a messenger of its own, or is registered by the application with its messenger (operator
// MsgHandler*) or dispatcher (operator URIHandler*). Copies share one server.
#pragma once
#include "KaNuvCore/Object.h"
#include "KaNuvMsg/Messenger.h"
#include "KaNuvRpc/RpcCharHandler.h"
#include "KaNuvRpc/RpcServerHandler.h"
#include "KaNuvRpc/RpcStatus.h"
#include "KaNuvRpc/RpcUCharHandler.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxNet/URI_t.h"

namespace KaNuvMsg {
class MsgHandler;
}
namespace KaNuvHttp {
class URIHandler;
}

namespace KaNuvRpc {

class RpcServerImpl;

class RpcServer : public KaNuvCore::Object {
public:
    class OptionsImpl;

    // How a server is built. Setters chain; copies copy the values.
    class Options {
    public:
        Options();
        Options(const Options& other);
        Options& operator=(const Options& other);
        ~Options();

        Options& SetRequireAuthentication(bool on);
        Options& SetMemoryBased(bool on);
        Options& SetThreadSafe(bool on);
        // The server creates a messenger of its own and registers itself in it.
        Options& CreateInternalServer(bool on);
        // Null or "" leaves the path unchanged ("/nuvrpcserver/" by default).
        Options& SetBasePath(const char* path);
        Options& SetMessengerOptions(KaNuvMsg::Messenger::Options options);

    private:
        friend class OptionsImpl;
        OptionsImpl* impl_;
    };

    // A string function registered as a method.
    using CharFunction = int (*)(const char* originatorID, bool authenticated, int argc, const char** argv);
    using UCharFunction = int (*)(const char* originatorID, bool authenticated, int argc, const unsigned short** argv);

    RpcServer() = default;
    // For the application's messenger or dispatcher: under `basePath`, or "/" + APP_NAME (else
    // the configuration's namespace) + "/nuvrpcserver/" when it is null or empty;
    // authentication is required when SECURE_COMM is "SSL" (any case).
    RpcServer(const KaPaxConfig::Configuration_t& config, const char* basePath, bool threadSafe);
    // On a messenger of its own (not local-only, registered with the broker), under
    // "/nuvrpcserver/" below the messenger's base path; `name` is not used.
    RpcServer(const KaPaxConfig::Configuration_t& config, bool threadSafe, const char* name);
    RpcServer(const KaPaxConfig::Configuration_t& config, const Options& options);
    ~RpcServer() override;

    // Registers `handler` (kept by the application while registered) for the method `method`
    // (names compare byte by byte). A name registered again replaces the earlier handler,
    // which gets its Detach. A handler registered not thread safe on a thread-safe server
    // runs one request at a time.
    void Register(const char* method, RpcServerHandler* handler) const;
    void Register(const char* method, RpcServerHandler* handler, RpcServerHandler::Options options) const;
    void Register(const char* method, RpcCharHandler* handler, RpcServerHandler::Options options) const;
    void Register(const char* method, RpcUCharHandler* handler, RpcServerHandler::Options options) const;
    // Registers a function through a wrapper the server owns.
    void Register(const char* method, CharFunction function) const;
    void Register(const char* method, UCharFunction function) const;
    // Removes `method`; requests that found it run to their end. An unknown name does nothing.
    void Deregister(const char* method) const;
    // The handler for methods nobody registered (null: the server's own, which answers 404).
    void SetDefaultHandler(RpcServerHandler* handler) const;
    const char* GetBasePath() const;
    const KaPaxNet::URI_t GetAddress() const;
    // Refreshed at each call; valid while the server lives.
    const RpcStatus* GetStatus() const;
    // Stops answering for good; an own messenger is deregistered and released.
    void Close();

    operator KaNuvMsg::MsgHandler*() const;
    operator KaNuvHttp::URIHandler*() const;

private:
    RpcServerImpl* Impl(const char* member) const;
};

}  // namespace KaNuvRpc
