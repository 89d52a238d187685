// The answer to one RpcCall: the SOAP envelope the server sent back. Its results were bound
// to the caller's variables while it was read; the envelope operations read the rest.
// Copies share one response.
#pragma once
#include "KaNuvSoap/SOAPEnvelope.h"

namespace KaNuvRpc {

class RpcResponseImpl;

class RpcResponse : public KaNuvSoap::SOAPEnvelope {
public:
    // The null handle.
    RpcResponse();
    ~RpcResponse() override;

    // The identity of the answering server, and whether it was authenticated.
    const char* GetOriginatorID() const;
    bool Authenticated() const;

protected:
    // Takes one reference on `implementation` (null gives the null handle).
    explicit RpcResponse(RpcResponseImpl* implementation);
    RpcResponseImpl* Impl(const char* member) const;
};

}  // namespace KaNuvRpc
