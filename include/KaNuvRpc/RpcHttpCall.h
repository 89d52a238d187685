// The HTTP view of an RpcCall: the same call, with the header fields of its request.
// Its constructor binds a call to a request of the application's own HTTP client.
#pragma once
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaNuvRpc/RpcCall.h"
#include "KaNuvRpc/RpcHttpResponse.h"

namespace KaNuvRpc {

class RpcHttpCall : public RpcCall {
public:
    // The null handle.
    RpcHttpCall();
    // A new call carried by `request`, which must not have been written yet.
    explicit RpcHttpCall(KaNuvHttp::HttpOutputRequest request);
    // A handle on a call the library made; takes one reference.
    explicit RpcHttpCall(RpcCallImpl* implementation);
    ~RpcHttpCall() override;

    // A request field; Invoke replaces any Content-Type set here.
    void SetHTTPHeader(const KaNuvHttp::HttpHeaderKey& key, const char* value) const;
    // Sent unchanged in place of the default "<target URI>#<method>".
    void SetSOAPAction(const char* value) const;
    // RpcCall::Invoke, returning the answer's HTTP view.
    RpcHttpResponse Invoke(int argc, const KaNuvSoap::SOAPArg** argv, const char* charset);
};

}  // namespace KaNuvRpc
