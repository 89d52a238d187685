/*
 * Gives the HTTP view of an RPC response. It shares RpcResponseImpl with RpcResponse and reads
 * header values and the status from the HTTP response it was built from.
 */
#include "KaNuvRpc/RpcHttpResponse.h"
#include "KaNuvCore/HandleSite.h"
#include "KaNuvRpc/RpcResponseImpl.h"

namespace KaNuvRpc {

RpcHttpResponse::RpcHttpResponse() = default;

// The member name is handed to Create for reporting a failure.
RpcHttpResponse::RpcHttpResponse(KaNuvHttp::HttpInputResponse response, int argc, const KaNuvSoap::SOAPArg** argv)
    : RpcResponse(RpcResponseImpl::Create(std::move(response), argc, argv, "RpcHttpResponse::RpcHttpResponse()")) {}

RpcHttpResponse::RpcHttpResponse(RpcResponseImpl* implementation) : RpcResponse(implementation) {}

RpcHttpResponse::~RpcHttpResponse() = default;

const char* RpcHttpResponse::GetHTTPHeader(const KaNuvHttp::HttpHeaderKey& key) const {
    return Impl("RpcHttpResponse::GetHTTPHeader()")->GetResponse().GetHeader(key);
}

// The status is the one held by the implementation's HTTP response.
const KaNuvHttp::HttpStatus& RpcHttpResponse::GetHTTPStatus() const {
    return Impl("RpcHttpResponse::GetHTTPStatus()")->GetResponse().GetStatus();
}

}  // namespace KaNuvRpc
