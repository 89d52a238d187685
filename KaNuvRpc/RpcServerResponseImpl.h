// The implementation of an RpcServerResponse: the answer envelope and the HTTP response
// that carries it.
#pragma once
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvSoap/SOAPEnvelopeImpl.h"
#include "KaNuvSoap/SoapFaultException.h"

namespace KaNuvRpc {

class RpcServerResponseImpl : public KaNuvSoap::SOAPEnvelopeImpl {
public:
    explicit RpcServerResponseImpl(const KaNuvHttp::HttpOutputResponse& response);
    // Sends an answer never sent, in "UTF-8", and closes the HTTP response; errors ignored.
    ~RpcServerResponseImpl() override;

    void SendResponse(const char* charset);
    // Does nothing once the answer has been sent: a fault can no longer replace it.
    void SendFaultResponse(const KaNuvSoap::SoapFaultException& fault, const char* charset);
    const KaNuvHttp::HttpOutputResponse& GetResponse() const { return response_; }

private:
    KaNuvHttp::HttpOutputResponse response_;
    bool sent_ = false;
};

}  // namespace KaNuvRpc
