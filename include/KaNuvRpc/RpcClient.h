// An RPC client: creates calls posted to a URL or to a server found by service name
// through the broker of its host, and runs a whole call with text arguments and an
// integer result in one step. It sends through a messenger (its own send-only one, or the
// application's). Copies share one client; threads may use one client at once.
#pragma once
#include "KaNuvCore/Object.h"
#include "KaNuvMsg/Messenger.h"
#include "KaNuvRpc/RpcCall.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxNet/URI_t.h"

namespace KaNuvRpc {

class RpcClientImpl;

class RpcClient : public KaNuvCore::Object {
public:
    RpcClient() = default;
    // Over a send-only messenger of its own.
    explicit RpcClient(const KaPaxConfig::Configuration_t& config);
    // The same; `name` is not used.
    RpcClient(const KaPaxConfig::Configuration_t& config, const char* name);
    // Over the application's `messenger` (a null handle is refused with message 139).
    RpcClient(const KaPaxConfig::Configuration_t& config, const KaNuvMsg::Messenger& messenger);
    ~RpcClient() override;

    KaNuvMsg::Messenger GetMessenger() const;
    // A call to the server registered as "/" + service + "/nuvrpcserver" with the broker of
    // `host`, posted to the protocol, address and port the broker gives. An unknown service
    // throws ServiceUnknownException (message 140).
    RpcCall CreateCall(const char* host, const char* service) const;
    RpcCall CreateCall(const char* host, const char* service, const char* method) const;
    // A call posted to `uri`; the answering server must prove the options' target ID.
    RpcCall CreateCall(const KaPaxNet::URI_t& uri, const RpcCall::Options& options) const;
    RpcCall CreateCall(const KaPaxNet::URI_t& uri) const;
    RpcCall CreateCall(const char* method, const KaPaxNet::URI_t& uri, const RpcCall::Options& options) const;
    // Calls `method` at `uri` with the `argc` texts of `argv` as string arguments "p0",
    // "p1", ... and returns the integer result "result" of the answer. Failures (an HTTP
    // error, RpcException, AuthorizationException, a SoapFaultException) pass unchanged.
    int Call(const char* method, const KaPaxNet::URI_t& uri, const RpcCall::Options& options, int argc,
             const char** argv) const;
    int Call(const char* method, const KaPaxNet::URI_t& uri, const RpcCall::Options& options, int argc,
             const unsigned short** argv) const;
    int Call(const char* method, const KaPaxNet::URI_t& uri, int argc, const char** argv) const;
    int Call(const char* method, const KaPaxNet::URI_t& uri, int argc, const unsigned short** argv) const;

private:
    RpcClientImpl* Impl(const char* member) const;
};

}  // namespace KaNuvRpc
