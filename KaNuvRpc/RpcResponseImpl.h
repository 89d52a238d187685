// The implementation of an RpcResponse: the envelope read from one answer, and the answer.
#pragma once
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvRpc/RpcHttpResponse.h"
#include "KaNuvSoap/SOAPArg.h"
#include "KaNuvSoap/SOAPEnvelopeImpl.h"

namespace KaNuvRpc {

class RpcResponseImpl : public KaNuvSoap::SOAPEnvelopeImpl {
public:
    // Reads the answer: 200 or 500 with "text/xml" give the envelope (a fault in it is
    // thrown), 401 and 403 AuthorizationException, the rest RpcException. The body is
    // closed when the envelope has been read, and before any exception leaves.
    RpcResponseImpl(KaNuvHttp::HttpInputResponse response, int argc, const KaNuvSoap::SOAPArg** argv);
    // Closes the body again (errors ignored) and releases the answer.
    ~RpcResponseImpl() override;

    // A response read from `response`, as its HTTP view.
    static RpcHttpResponse New(KaNuvHttp::HttpInputResponse response, int argc, const KaNuvSoap::SOAPArg** argv);

    // A new response read from `response`; an exhausted heap closes the body and throws
    // message 15 naming `member`.
    static RpcResponseImpl* Create(KaNuvHttp::HttpInputResponse response, int argc, const KaNuvSoap::SOAPArg** argv,
                                   const char* member);

    const KaNuvHttp::HttpInputResponse& GetResponse() const { return response_; }

private:
    KaNuvHttp::HttpInputResponse response_;
};

}  // namespace KaNuvRpc
