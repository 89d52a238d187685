// The HTTP view of an RpcResponse: the same answer, with its status and header fields.
// Its constructor reads an answer the application received itself.
#pragma once
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvRpc/RpcResponse.h"
#include "KaNuvSoap/SOAPArg.h"

namespace KaNuvRpc {

class RpcHttpResponse : public RpcResponse {
public:
    // The null handle.
    RpcHttpResponse();
    // Reads `response` as RpcCall::Invoke reads its answer, with all its checks and
    // failures, binding the `argc` arguments of `argv`.
    RpcHttpResponse(KaNuvHttp::HttpInputResponse response, int argc, const KaNuvSoap::SOAPArg** argv);
    // A handle on a response the library made; takes one reference.
    explicit RpcHttpResponse(RpcResponseImpl* implementation);
    ~RpcHttpResponse() override;

    // Null when the answer has no such field.
    const char* GetHTTPHeader(const KaNuvHttp::HttpHeaderKey& key) const;
    // 200 or 500: no other status makes a response.
    const KaNuvHttp::HttpStatus& GetHTTPStatus() const;
};

}  // namespace KaNuvRpc
