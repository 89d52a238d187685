// The implementation of an RpcClient: the messenger whose HTTP client creates every request.
#pragma once
#include <string>
#include "KaNuvMsg/Messenger.h"
#include "KaNuvRpc/RpcCall.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxRef/RefCounted_t.h"

namespace KaNuvRpc {

class RpcClientImpl : public KaPaxRef::RefCounted_t {
public:
    explicit RpcClientImpl(const KaNuvMsg::Messenger& messenger);
    ~RpcClientImpl() override;
    void DestroyThis() override { delete this; }

    // The URL of a server the broker located: `address` without a scheme prefix copied from
    // the caller's host text (and without what followed its host there), an IPv6 address
    // in brackets.
    static std::string LocatedUrl(const KaPaxArray::CharArray_t& protocol, const KaPaxArray::CharArray_t& address,
                                  int port, const char* service);

    KaNuvMsg::Messenger GetMessenger() const { return messenger_; }
    RpcCall CreateCall(const char* host, const char* service) const;
    RpcCall CreateCall(const KaPaxNet::URI_t& uri, const RpcCall::Options& options) const;
    template <class Char>
    int Call(const char* method, const KaPaxNet::URI_t& uri, const RpcCall::Options& options, int argc,
             const Char** argv) const;

private:
    KaNuvMsg::Messenger messenger_;
};

}  // namespace KaNuvRpc
