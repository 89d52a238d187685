// The HTTP view of an RpcServerCall: the same call, with the SOAPAction and header fields
// of its request, and an answer written at the HTTP level. Its constructor binds a call to
// a request that reached the application's own URI handler.
#pragma once
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvRpc/RpcHttpServerResponse.h"
#include "KaNuvRpc/RpcServerCall.h"
#include "KaPaxNet/URI_t.h"

namespace KaNuvRpc {

class RpcHttpServerCall : public RpcServerCall {
public:
    // The null handle.
    RpcHttpServerCall();
    // A new call over `request`: a bad Content-Type is answered with a "Client.InvalidMessage"
    // fault, then thrown as RpcInvalidMessageException.
    explicit RpcHttpServerCall(const KaNuvHttp::HttpInputRequest& request);
    // A handle on a call the library made; takes one reference.
    explicit RpcHttpServerCall(RpcServerCallImpl* implementation);
    ~RpcHttpServerCall() override;

    // The request's SOAPAction without its surrounding double quotes; "" when it had none.
    // Valid while the call lives.
    const char* GetSOAPAction() const;
    // Null when the request has no such field.
    const char* GetHTTPHeader(const KaNuvHttp::HttpHeaderKey& key) const;
    const KaPaxNet::URI_t& GetURI() const;
    // CreateResponse, returned as the answer's HTTP view.
    RpcHttpServerResponse CreateHttpResponse();
    // A plain HTTP answer with `status`, which the caller writes and closes. The request body
    // is read first. This is no RPC answer: the call's own internal-error fault then fails
    // quietly when the call goes.
    KaNuvHttp::HttpOutputResponse CreateHttpResponse(const KaNuvHttp::HttpStatus& status);
};

}  // namespace KaNuvRpc
