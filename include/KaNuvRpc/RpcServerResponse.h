// The 200 answer of an RpcServerCall, built by the handler: add the results with SetArgs,
// then SendResponse. An answer never sent goes out in "UTF-8" when its last handle goes.
// Copies share one answer.
#pragma once
#include "KaNuvSoap/SOAPEnvelope.h"
#include "KaNuvSoap/SoapFaultException.h"

namespace KaNuvRpc {

class RpcServerResponseImpl;

class RpcServerResponse : public KaNuvSoap::SOAPEnvelope {
public:
    // The null handle.
    RpcServerResponse();
    ~RpcServerResponse() override;

    // Writes the answer with Content-Type "text/xml; charset=" + `charset`, once: a later
    // call does nothing, also after a failed write.
    void SendResponse(const char* charset);
    // The body becomes `fault`, sent now; the connection closes after it.
    void SendFaultResponse(const KaNuvSoap::SoapFaultException& fault, const char* charset);

protected:
    // Takes one reference on `implementation` (null gives the null handle).
    explicit RpcServerResponse(RpcServerResponseImpl* implementation);
    RpcServerResponseImpl* Impl(const char* member) const;
};

}  // namespace KaNuvRpc
