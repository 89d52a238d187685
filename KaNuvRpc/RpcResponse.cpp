/*
 * Reads a client-side RPC answer into a SOAP envelope and keeps the HTTP body closed whether
 * reading succeeds, throws, or allocation fails. The RpcResponseImpl constructor dispatches on the
 * status: 200 and 500 must carry an XML content type and are read with its charset, 401 and 403
 * throw AuthorizationException, and every other status throws RpcException. Create and New
 * allocate without bad_alloc and close the body themselves when memory runs out. RpcResponse is
 * the handle that reaches the implementation through Impl.
 */
#include "KaNuvRpc/RpcResponse.h"
#include <new>
#include "KaNuvCore/HandleSite.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/AuthorizationException.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvRpc/RpcContentType.h"
#include "KaNuvRpc/RpcException.h"
#include "KaNuvRpc/RpcResponseImpl.h"

namespace KaNuvRpc {

namespace {

using KaNuvCore::Messages;
using KaNuvHttp::AuthorizationException;
using KaNuvHttp::HttpStatusTable;

}  // namespace

RpcResponseImpl::RpcResponseImpl(KaNuvHttp::HttpInputResponse response, int argc, const KaNuvSoap::SOAPArg** argv)
    : response_(std::move(response)) {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcResponse constructor");
    try {
        const KaNuvHttp::HttpStatus& status = response_.GetStatus();
        // A 500 answer is read as well as a 200, because a SOAP fault comes back in the body of a
        // 500.
        if (status == HttpStatusTable::OK || status == HttpStatusTable::InternalServerError) {
            const char* value = response_.GetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKey::ContentType));
            // A missing Content-Type and an empty one are refused alike, before any parsing.
            if (value == nullptr || *value == '\0')
                NUV_THROW(RpcException, RpcClient, Messages::Error(Messages::RpcResponseNoType));
            const RpcContentType type(value);
            if (!type.IsXml()) NUV_THROW(RpcException, RpcClient, Messages::Error(Messages::RpcResponseMediaType));
            // argc and argv pass straight to ReadFrom, together with the charset taken from the
            // parsed content type.
            ReadFrom(response_, type.charset.c_str(), argc, argv);
            response_.Close();
        } else if (status == HttpStatusTable::Unauthorized || status == HttpStatusTable::Forbidden) {
            NUV_THROW(AuthorizationException, RpcClient,
                      Messages::Error(Messages::RequestForbidden) << status.GetMsg() << status.GetCode());
        } else {
            NUV_THROW(RpcException, RpcClient, Messages::Error(Messages::RpcResponseStatus) << status.GetMsg());
        }
    } catch (...) {
        // Quietly keeps a failing close from replacing the exception that is rethrown next.
        KaNuvCore::Quietly([this] { response_.Close(); });
        throw;
    }
}

RpcResponseImpl::~RpcResponseImpl() {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcResponse destructor");
    KaNuvCore::Quietly([this] { response_.Close(); });
}

RpcResponseImpl* RpcResponseImpl::Create(KaNuvHttp::HttpInputResponse response, int argc,
                                         const KaNuvSoap::SOAPArg** argv, const char* member) {
    // With nothrow new, an exhausted heap yields null instead of bad_alloc, so this function can
    // still close the body before ThrowNoMemory. An exception from the constructor itself passes
    // through, with the body already closed there.
    RpcResponseImpl* impl = new (std::nothrow) RpcResponseImpl(response, argc, argv);
    if (impl == nullptr) {
        KaNuvCore::Quietly([&response] { response.Close(); });
        KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::RpcClient, member, __FILE__, __LINE__);
    }
    return impl;
}

RpcHttpResponse RpcResponseImpl::New(KaNuvHttp::HttpInputResponse response, int argc, const KaNuvSoap::SOAPArg** argv) {
    return RpcHttpResponse(Create(std::move(response), argc, argv, "RpcResponseImpl::New()"));
}

// This makes a null handle. The cast selects the envelope constructor that takes an implementation
// pointer.
RpcResponse::RpcResponse() : SOAPEnvelope(static_cast<KaNuvSoap::SOAPEnvelopeImpl*>(nullptr)) {}

RpcResponse::RpcResponse(RpcResponseImpl* implementation) : SOAPEnvelope(implementation) {}

RpcResponse::~RpcResponse() = default;

// Each accessor passes its own name here, together with the client tracer, so CheckedImpl can
// report the member that was called.
RpcResponseImpl* RpcResponse::Impl(const char* member) const {
    return CheckedImpl<RpcResponseImpl>(KaNuvCore::ExceptionTracer::RpcClient, member, __FILE__, __LINE__);
}

const char* RpcResponse::GetOriginatorID() const {
    return Impl("RpcResponse::GetOriginatorID()")->GetResponse().GetOriginatorID();
}

bool RpcResponse::Authenticated() const { return Impl("RpcResponse::Authenticated()")->GetResponse().Authenticated(); }

}  // namespace KaNuvRpc
