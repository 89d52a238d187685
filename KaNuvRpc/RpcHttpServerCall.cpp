/*
 * Gives an RPC server call its HTTP view. Each accessor fetches the implementation through Impl,
 * passing its own member name, then reads the SOAP action, a header or the URI from the request
 * the call was built on, or asks the implementation for a response. The request constructor builds
 * a new implementation, and the pointer constructor wraps an existing one.
 */
#include "KaNuvRpc/RpcHttpServerCall.h"
#include "KaNuvCore/HandleSite.h"
#include "KaNuvRpc/RpcServerCallImpl.h"

namespace KaNuvRpc {

RpcHttpServerCall::RpcHttpServerCall() = default;

RpcHttpServerCall::RpcHttpServerCall(const KaNuvHttp::HttpInputRequest& request)
    : RpcServerCall(RpcServerCallImpl::Create(request, "RpcHttpServerCall::RpcHttpServerCall()")) {}

RpcHttpServerCall::RpcHttpServerCall(RpcServerCallImpl* implementation) : RpcServerCall(implementation) {}

RpcHttpServerCall::~RpcHttpServerCall() = default;

const char* RpcHttpServerCall::GetSOAPAction() const {
    return Impl("RpcHttpServerCall::GetSOAPAction()")->GetSOAPAction();
}

const char* RpcHttpServerCall::GetHTTPHeader(const KaNuvHttp::HttpHeaderKey& key) const {
    return Impl("RpcHttpServerCall::GetHTTPHeader()")->GetRequest().GetHeader(key);
}

const KaPaxNet::URI_t& RpcHttpServerCall::GetURI() const {
    return Impl("RpcHttpServerCall::GetURI()")->GetRequest().GetURI();
}

// There are two kinds of answer: an RPC response for the SOAP reply, or a bare HTTP response with
// a chosen status, as ProcessRequest uses for its 403.
RpcHttpServerResponse RpcHttpServerCall::CreateHttpResponse() {
    return Impl("RpcHttpServerCall::CreateHttpResponse()")->CreateResponse();
}

KaNuvHttp::HttpOutputResponse RpcHttpServerCall::CreateHttpResponse(const KaNuvHttp::HttpStatus& status) {
    return Impl("RpcHttpServerCall::CreateHttpResponse()")->CreateHttpResponse(status);
}

}  // namespace KaNuvRpc
