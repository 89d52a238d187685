/*
 * Gives an RPC server response its HTTP view. It is built over an HTTP output response or wraps an
 * existing implementation, and headers are set on the output response that implementation holds.
 */
#include "KaNuvRpc/RpcHttpServerResponse.h"
#include "KaNuvCore/HandleSite.h"
#include "KaNuvRpc/RpcServerResponseImpl.h"

namespace KaNuvRpc {

RpcHttpServerResponse::RpcHttpServerResponse() = default;

RpcHttpServerResponse::RpcHttpServerResponse(const KaNuvHttp::HttpOutputResponse& response) {
    NUV_CREATE_IMPL(RpcServerResponseImpl, RpcServer, "RpcHttpServerResponse::RpcHttpServerResponse()", response);
}

RpcHttpServerResponse::RpcHttpServerResponse(RpcServerResponseImpl* implementation)
    : RpcServerResponse(implementation) {}

RpcHttpServerResponse::~RpcHttpServerResponse() = default;

// This can be const because the header is written to the implementation's response, not to this
// handle.
void RpcHttpServerResponse::SetHTTPHeader(const KaNuvHttp::HttpHeaderKey& key, const char* value) const {
    Impl("RpcHttpServerResponse::SetHTTPHeader()")->GetResponse().SetHeader(key, value);
}

}  // namespace KaNuvRpc
