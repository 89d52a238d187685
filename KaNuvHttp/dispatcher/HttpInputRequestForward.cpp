// The outgoing request that forwards an incoming one (a relay's). The server may not know the
// client's request, so it keeps the handle without its type; here, above both, it is put in and
// taken out.
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include <memory>
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/HttpOutputRequest.h"

namespace KaNuvHttp {

void HttpInputRequestImpl::SetForwardRequest(const HttpOutputRequest& request) {
    if (request.IsNull()) {
        forwardRequest_.reset();
        return;
    }
    NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl::SetForwardRequest(): " << request.GetURI());
    forwardRequest_ = std::make_shared<HttpOutputRequest>(request);
}

HttpOutputRequest HttpInputRequestImpl::GetForwardRequest() const {
    // Only SetForwardRequest fills it, always with a request handle.
    return forwardRequest_ ? *static_cast<const HttpOutputRequest*>(forwardRequest_.get()) : HttpOutputRequest();
}

}  // namespace KaNuvHttp
