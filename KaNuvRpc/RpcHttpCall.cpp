/*
 * Gives the HTTP view of an RPC call. It uses the same RpcCallImpl as RpcCall, adds the setting of
 * raw headers, and returns the response as an RpcHttpResponse. A missing implementation is
 * reported under the IllegalStateError_t name.
 */
#include "KaNuvRpc/RpcHttpCall.h"
#include "KaNuvCore/HandleSite.h"
#include "KaNuvRpc/RpcCallImpl.h"
#include "KaNuvRpc/RpcResponseImpl.h"

namespace KaNuvRpc {

RpcHttpCall::RpcHttpCall() = default;

RpcHttpCall::RpcHttpCall(KaNuvHttp::HttpOutputRequest request) {
    NUV_CREATE_IMPL(RpcCallImpl, RpcClient, "RpcHttpCall::RpcHttpCall()", std::move(request));
}

RpcHttpCall::RpcHttpCall(RpcCallImpl* implementation) : RpcCall(implementation) {}

RpcHttpCall::~RpcHttpCall() = default;

void RpcHttpCall::SetHTTPHeader(const KaNuvHttp::HttpHeaderKey& key, const char* value) const {
    Impl("RpcHttpCall::SetHTTPHeader()", "KaPaxMsg::IllegalStateError_t")->GetRequest().SetHeader(key, value);
}

// A SOAPAction set here before Invoke is kept, because Invoke fills in a default only when the
// header is absent or empty.
void RpcHttpCall::SetSOAPAction(const char* value) const {
    SetHTTPHeader(KaNuvHttp::HttpHeaderKey("SOAPAction"), value);
}

RpcHttpResponse RpcHttpCall::Invoke(int argc, const KaNuvSoap::SOAPArg** argv, const char* charset) {
    RpcResponse response = Impl("RpcHttpCall::Invoke()", "KaPaxMsg::IllegalStateError_t")->Invoke(argc, argv, charset);
    // The same RpcResponseImpl is wrapped again, as its HTTP view.
    return RpcHttpResponse(static_cast<RpcResponseImpl*>(response.operator->()));
}

}  // namespace KaNuvRpc
