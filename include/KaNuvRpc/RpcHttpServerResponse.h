// The HTTP view of an RpcServerResponse: the same answer, with the header fields of the
// HTTP response under it. Its constructor binds an answer to an application's own response.
#pragma once
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvRpc/RpcServerResponse.h"

namespace KaNuvRpc {

class RpcHttpServerResponse : public RpcServerResponse {
public:
    // The null handle.
    RpcHttpServerResponse();
    // A new answer carried by `response`, not sent yet; its status stays the response's.
    explicit RpcHttpServerResponse(const KaNuvHttp::HttpOutputResponse& response);
    // A handle on an answer the library made; takes one reference.
    explicit RpcHttpServerResponse(RpcServerResponseImpl* implementation);
    ~RpcHttpServerResponse() override;

    // A response field, while the head is not written; SendResponse replaces any Content-Type.
    void SetHTTPHeader(const KaNuvHttp::HttpHeaderKey& key, const char* value) const;
};

}  // namespace KaNuvRpc
