/*
 * Sends one SOAP RPC call over an HTTP output request and turns the reply into a response.
 * RpcCallImpl owns the request. Invoke refuses a second invocation and a call with neither a
 * SOAPAction nor a method, and only then sends anything. It sets Content-Type and a default
 * SOAPAction, writes the envelope, closes the request and reads the response. RpcCall and Options
 * are handles: RpcCall's members reach the implementation through Impl, which checks that one is
 * attached, and Options' members forward to the OptionsImpl it owns.
 */
#include "KaNuvRpc/RpcCall.h"
#include <new>
#include "KaNuvCore/HandleSite.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvRpc/RpcCallImpl.h"
#include "KaNuvRpc/RpcContentType.h"
#include "KaNuvRpc/RpcHttpCall.h"
#include "KaNuvRpc/RpcResponseImpl.h"
#include "KaPaxCodeset/Codeset_t.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvRpc {

namespace {

using KaNuvCore::Messages;

}  // namespace

RpcCallImpl::RpcCallImpl(KaNuvHttp::HttpOutputRequest request) : request_(std::move(request)) {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcCall constructor");
}

RpcCallImpl::~RpcCallImpl() { NUV_METHOD_TRACE(GetRpcProcTracer, "RpcCall destructor"); }

RpcCall RpcCallImpl::New(KaNuvHttp::HttpOutputRequest request) {
    // The nothrow form lets an allocation failure be reported through ThrowNoMemory with the
    // RpcClient tracer instead of as std::bad_alloc.
    RpcCallImpl* impl = new (std::nothrow) RpcCallImpl(std::move(request));
    if (impl == nullptr)
        KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::RpcClient, "RpcCallImpl::New()", __FILE__,
                                         __LINE__);
    return RpcHttpCall(impl);
}

RpcResponse RpcCallImpl::Invoke(int argc, const KaNuvSoap::SOAPArg** argv, const char* charset) {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcCall::Invoke()");
    // A null charset means RpcContentType's default, UTF-8.
    if (charset == nullptr) charset = RpcContentType::DefaultCharset;
    // Everything that can refuse the call does so before a byte of it is sent.
    if (invoked_) NUV_THROW(KaPaxMsg::IllegalStateError_t, RpcClient, Messages::Error(Messages::RpcCallInvokedTwice));
    const char* action = request_.GetHeader(KaNuvHttp::HttpHeaderKey("SOAPAction"));
    const KaNuvSoap::SOAPElement* method = GetSOAPMethod();
    // An absent or empty SOAPAction is built from the method name, so a method is then required.
    const bool defaultAction = action == nullptr || *action == '\0';
    if (defaultAction && method == nullptr)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, RpcClient, Messages::Error(Messages::RpcCallNoMethod));
    // If constructing the codeset throws, invoked_ is still false, so the call can be invoked
    // again.
    const KaPaxCodeset::Codeset_t known(charset);
    // This is set before any byte is written, so even a failed write makes a second Invoke throw
    // RpcCallInvokedTwice.
    invoked_ = true;

    request_.SetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKey::ContentType),
                       (std::string("text/xml; charset=") + charset).c_str());
    if (defaultAction) {
        const std::string text = request_.GetURI().ToString().Std() + "#" + KaPaxStr::String_t(method->GetName()).Std();
        request_.SetHeader(KaNuvHttp::HttpHeaderKey("SOAPAction"), text.c_str());
    }
    try {
        WriteBody(charset);
    } catch (...) {
        // Rethrowing inside a nested try lets the trace tell a library exception from any other
        // one. The original exception is then rethrown below.
        try {
            throw;
        } catch (const KaPaxMsg::Exception_t& e) {
            NUV_TRACE(GetRpcClientTracer, 1, "RpcCall::Invoke() Exception caught: " << e);
        } catch (...) {
            NUV_TRACE(GetRpcClientTracer, 1, "RpcCall::Invoke() Unknown exception caught.");
        }
        // The exchange is ended, so that the connection is in a known state again.
        KaNuvCore::Quietly([this] {
            request_.Close();
            KaNuvHttp::HttpInputResponse response = request_.ReceiveResponse();
            KaNuvCore::Quietly([&response] { response.Close(); });
        });
        throw;
    }
    // Closing ends the request body before the response is read. The response is parsed against
    // the argc result arguments in argv.
    request_.Close();
    return RpcResponseImpl::New(request_.ReceiveResponse(), argc, argv);
}

void RpcCallImpl::WriteBody(const char* charset) {
    if (request_.IsNuvServer()) {
        WriteTo(request_, charset, false);
        return;
    }
    KaPaxIo::CharArrayOutputStream_t buffer;
    WriteTo(buffer, charset, false);
    // The length is announced before the body is written, since it must precede the body.
    request_.SetBodyLength(buffer.GetLength());
    request_.Write(buffer.GetData(), buffer.GetLength());
}

RpcCall::Options::Options() : impl_(new OptionsImpl) {}

// Each Options owns its own OptionsImpl, so a copy gets a new one holding the same target ID.
RpcCall::Options::Options(const Options& other) : impl_(new OptionsImpl(*other.impl_)) {}

// This copies the contents into the existing OptionsImpl, so self-assignment leaves it as it was.
RpcCall::Options& RpcCall::Options::operator=(const Options& other) {
    *impl_ = *other.impl_;
    return *this;
}

RpcCall::Options::~Options() { delete impl_; }

RpcCall::Options& RpcCall::Options::SetTargetID(const KaPaxStr::String_t& targetID) {
    impl_->SetTargetID(targetID);
    return *this;
}

// A default RpcCall has no implementation, so every member reached through Impl fails its check.
RpcCall::RpcCall() : SOAPEnvelope(static_cast<KaNuvSoap::SOAPEnvelopeImpl*>(nullptr)) {}

RpcCall::RpcCall(RpcCallImpl* implementation) : SOAPEnvelope(implementation) {}

RpcCall::~RpcCall() = default;

// exceptionName is handed to CheckedImpl; RpcHttpCall passes the name of IllegalStateError_t.
RpcCallImpl* RpcCall::Impl(const char* member, const char* exceptionName) const {
    return CheckedImpl<RpcCallImpl>(KaNuvCore::ExceptionTracer::RpcClient, member, __FILE__, __LINE__, exceptionName);
}

const char* RpcCall::GetServerID() const { return Impl("RpcCall::GetServerID()")->GetRequest().GetServerID(); }

bool RpcCall::Authenticated() const { return Impl("RpcCall::Authenticated()")->GetRequest().Authenticated(); }

void RpcCall::SetConnectionClose() const { Impl("RpcCall::SetConnectionClose()")->GetRequest().SetConnectionClose(); }

RpcResponse RpcCall::Invoke(int argc, const KaNuvSoap::SOAPArg** argv, const char* charset) {
    return Impl("RpcCall::Invoke()")->Invoke(argc, argv, charset);
}

}  // namespace KaNuvRpc
