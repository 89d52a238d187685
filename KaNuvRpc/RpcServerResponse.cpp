#include "KaNuvRpc/RpcServerResponse.h"
#include <string>
#include "KaNuvCore/HandleSite.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpOutputResponseImpl.h"
#include "KaNuvRpc/RpcContentType.h"
#include "KaNuvRpc/RpcServerResponseImpl.h"

namespace KaNuvRpc {

RpcServerResponseImpl::RpcServerResponseImpl(const KaNuvHttp::HttpOutputResponse& response) : response_(response) {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcServerResponse constructor");
}

RpcServerResponseImpl::~RpcServerResponseImpl() {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcServerResponse destructor");
    if (sent_) return;
    KaNuvCore::Quietly([this] { SendResponse(RpcContentType::DefaultCharset); });
    KaNuvCore::Quietly([this] { response_.Close(); });
}

void RpcServerResponseImpl::SendResponse(const char* charset) {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcServerResponse::SendResponse()");
    if (sent_) return;
    // Set first: an answer whose writing failed is not written again.
    sent_ = true;
    if (charset == nullptr) charset = RpcContentType::DefaultCharset;
    response_.SetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKey::ContentType),
                        (std::string("text/xml; charset=") + charset).c_str());
    // Head and envelope leave in one write at Close, with the envelope's length: written as
    // it is made, the answer would go out in small pieces, each waiting for the client's
    // acknowledgement of the one before. A response whose head is out already streams.
    KaNuvCore::Quietly([this] { response_->SetMemoryBased(); });
    WriteTo(response_, charset, false);
    response_.Close();
}

void RpcServerResponseImpl::SendFaultResponse(const KaNuvSoap::SoapFaultException& fault, const char* charset) {
    if (sent_) return;
    response_.SetConnectionClose();
    SetSOAPFault(fault);
    SendResponse(charset);
}

RpcServerResponse::RpcServerResponse() : SOAPEnvelope(static_cast<KaNuvSoap::SOAPEnvelopeImpl*>(nullptr)) {}

RpcServerResponse::RpcServerResponse(RpcServerResponseImpl* implementation) : SOAPEnvelope(implementation) {}

RpcServerResponse::~RpcServerResponse() = default;

RpcServerResponseImpl* RpcServerResponse::Impl(const char* member) const {
    return CheckedImpl<RpcServerResponseImpl>(KaNuvCore::ExceptionTracer::RpcServer, member, __FILE__, __LINE__);
}

void RpcServerResponse::SendResponse(const char* charset) {
    Impl("RpcServerResponse::SendResponse()")->SendResponse(charset);
}

void RpcServerResponse::SendFaultResponse(const KaNuvSoap::SoapFaultException& fault, const char* charset) {
    Impl("RpcServerResponse::SendFaultResponse()")->SendFaultResponse(fault, charset);
}

}  // namespace KaNuvRpc
