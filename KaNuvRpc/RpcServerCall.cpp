#include "KaNuvRpc/RpcServerCall.h"
#include <new>
#include <string>
#include <vector>
#include "KaNuvCore/HandleSite.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaNuvHttp/message/MemoryBody.h"
#include "KaNuvHttp/server/BodyRefusalAnswer.h"
#include "KaNuvRpc/RpcContentType.h"
#include "KaNuvRpc/RpcException.h"
#include "KaNuvRpc/RpcHttpServerCall.h"
#include "KaNuvRpc/RpcInvalidMessageException.h"
#include "KaNuvRpc/RpcServerCallImpl.h"
#include "KaNuvRpc/RpcServerResponseImpl.h"
#include "KaNuvRpc/RpcScalarArgument.h"
#include "KaNuvSoap/SOAPFaultCode.h"
#include "KaNuvSoap/SOAPFaultDetail.h"
#include "KaNuvSoap/SoapInvalidDocumentExecption.h"
#include "KaPaxCodeset/Codeset_t.h"
#include "KaPaxCodeset/UnsupportedEncodingException_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxIo/InputStreamReader_t.h"
#include "KaPaxIo/UTF16CharArrayReader_t.h"
#include "KaPaxIo/UTF16CharArrayWriter_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvRpc {

namespace {

using KaNuvCore::Messages;
using KaNuvHttp::HttpStatus;
using KaNuvHttp::HttpStatusTable;
using KaNuvSoap::SoapInvalidDocumentExecption;
using KaPaxArray::UTF16CharArray_t;

// The fragment of `uri`, or the empty text when it is no URI. A client sends the same
// SOAPAction with every call of a method: the last one seen on this thread is kept with its
// fragment, so that it is parsed once, not for every request.
UTF16CharArray_t FragmentOf(const std::string& uri) {
    thread_local std::string keptUri;
    thread_local UTF16CharArray_t keptFragment;
    thread_local bool kept = false;
    if (kept && uri == keptUri) return keptFragment;
    UTF16CharArray_t fragment;
    try {
        fragment = KaPaxNet::URI_t(uri.c_str()).GetFragment().ToUTF16();
    } catch (...) {
        fragment = UTF16CharArray_t();
    }
    if (uri.size() <= RpcServerCallImpl::MaxKeptActionBytes) {
        kept = false;
        keptUri = uri;
        keptFragment = fragment;
        kept = true;
    }
    return fragment;
}

constexpr long long MiBBytes = 1024LL * 1024;

const char* const OverBudgetFault =
    "The RPC server has no room in memory for the request now (MEMORY_BODY_BUDGET_MB); it may be sent again later.";
const char* const OverWholeBudgetFault =
    "The request is too large for the RPC server's memory (MEMORY_BODY_BUDGET_MB) even with no other request "
    "held; it is refused and must not be sent again as it is.";

int MessageNumber(const KaPaxMsg::Exception_t& e) {
    const KaPaxMsg::MessageList_t& messages = e.GetMessageList();
    return messages.IsEmpty() ? -1 : static_cast<int>(messages.Get(0).GetNumber());
}

// The fault of a request refused for its size; `name` and `e` make its detail. One that would take
// more than the whole memory budget on its own (`lasting`) gets a "Client" fault, refused for good;
// one for which the budget has no room now a "Server" fault, which it may be sent again after.
KaNuvSoap::SoapFaultException BudgetFault(const KaNuvHttp::HttpInputRequest& request, const char* name,
                                          const KaPaxMsg::Exception_t& e, bool lasting) {
    return KaNuvSoap::SoapFaultException(lasting ? KaNuvSoap::SOAPFaultCode("Client", OverWholeBudgetFault)
                                                 : KaNuvSoap::SOAPFaultCode("Server", OverBudgetFault),
                                         request.GetURI(), KaNuvSoap::SOAPFaultDetail(name, e));
}

// A SOAP call whose body was refused before this server read it (taken into memory before a
// handler's turn, or for a memory-based server) gets the fault it gets when its own parse finds no
// room: the same answer in every mode.
class OverBudgetAnswer : public KaNuvHttp::BodyRefusalAnswer {
public:
    bool Answer(const KaNuvHttp::HttpInputRequest& request, KaNuvHttp::HttpOutputResponse& response,
                const KaPaxMsg::Message_t& reason) const override {
        if (!IsSoapCall(request)) return false;
        // A body larger than the whole budget is refused for good (413), as a tree that would not
        // fit alone is.
        const bool lasting = reason.GetNumber() == Messages::RequestBodyTooLong.number;
        RpcHttpServerResponse(response).SendFaultResponse(
            BudgetFault(request, "KaPaxIo::IOException_t", KaPaxIo::IOException_t(reason), lasting), "UTF-8");
        return true;
    }

private:
    // A request this server would read: one naming a SOAPAction, or carrying XML.
    static bool IsSoapCall(const KaNuvHttp::HttpInputRequest& request) {
        if (request.GetHeader(KaNuvHttp::HttpHeaderKey("SOAPAction")) != nullptr) return true;
        const char* type = request.GetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKey::ContentType));
        return type != nullptr && RpcContentType(type).IsXml();
    }
};

const OverBudgetAnswer overBudgetAnswer{};

// Registered when the library loads; this file is linked in with every RPC server.
[[maybe_unused]] const bool overBudgetAnswerSet = (KaNuvHttp::BodyRefusalAnswer::Register(&overBudgetAnswer), true);

}  // namespace

RpcServerCallImpl::RpcServerCallImpl(const KaNuvHttp::HttpInputRequest& request) : request_(request) {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcServerCall constructor");
    const char* value = request_.GetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKey::ContentType));
    if (value == nullptr)
        Refuse("Missing HTTP request header Content-Type", Messages::Error(Messages::RpcRequestNoContentType));
    if (*value == '\0')
        Refuse("Invalid HTTP request Content-Type", Messages::Error(Messages::RpcRequestEmptyContentType));
    const RpcContentType type(value);
    if (!type.IsXml()) {
        NUV_TRACE(GetRpcServerTracer, 0x11,
                  "RpcServerCall::RpcServerCall() Unexpected media type='" << type.mediaType.c_str()
                                                                           << "' Expected 'text/xml'");
        if (type.mediaType.empty())
            Refuse("Missing media-type in HTTP request header Content-Type",
                   Messages::Error(Messages::RpcRequestNoMediaType));
        Refuse("Invalid media-type in HTTP request Content-Type", Messages::Error(Messages::RpcRequestMediaType));
    }
    const char* field = request_.GetHeader(KaNuvHttp::HttpHeaderKey("SOAPAction"));
    std::string action = field ? field : "";
    if (!action.empty() && action.front() == '"') action.erase(0, 1);
    if (!action.empty() && action.back() == '"') action.pop_back();
    soapAction_ = std::move(action);
    try {
        reader_ = KaPaxIo::InputStreamReader_t(request_, KaPaxCodeset::Codeset_t(type.charset.c_str()));
    } catch (const KaPaxCodeset::UnsupportedEncodingException_t&) {
        Refuse("Unsupported charset in HTTP request Content-Type", Messages::Error(Messages::RpcRequestCharset)
                                                                       << type.charset);
    }
    // The request's tree counts with every body the process holds in memory, within its server's budget.
    ChargeTrees(MemoryBudget());
}

long long RpcServerCallImpl::MemoryBudget() const {
    const KaNuvHttp::ServerConfig* config = request_->GetConfigObject();
    return config ? config->GetMemoryBodyBudget() : KaNuvHttp::ServerConfig::DefaultMemoryBodyBudgetMiB * MiBBytes;
}

void RpcServerCallImpl::ChargeCopies(KaNuvHttp::MemoryBody& copies, size_t totalBytes) {
    if (totalBytes <= UnchargedCopyBytes) return;
    const long long limit = MemoryBudget();
    if (copies.Reserve(static_cast<long long>(totalBytes), limit)) return;
    // The copies beside the call's own tree: more than the whole budget never fits.
    const long long own = static_cast<long long>(totalBytes) + (treeCharge_ ? treeCharge_->Counted() : 0);
    const bool lasting = limit >= 0 && own > limit;
    try {
        NUV_THROW(KaPaxMsg::RuntimeException_t, RpcServer,
                  Messages::Warn(lasting ? Messages::SoapTreeOverWholeBudget : Messages::SoapTreeOverBudget) << limit);
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        RefuseOverBudget(e, lasting);
        throw;
    }
}

RpcServerCallImpl::~RpcServerCallImpl() {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcServerCall destructor");
    if (!response_.IsNull()) return;
    KaNuvCore::Quietly([this] {
        const KaNuvSoap::SoapFaultException fault(
            KaNuvSoap::SOAPFaultCode("Server.InternalError", "Unknown internal server error."), request_.GetURI());
        CreateFaultResponse(fault, "UTF-8");
    });
}

RpcServerCallImpl* RpcServerCallImpl::Create(const KaNuvHttp::HttpInputRequest& request, const char* member) {
    RpcServerCallImpl* impl = new (std::nothrow) RpcServerCallImpl(request);
    if (impl == nullptr)
        KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::RpcServer, member, __FILE__, __LINE__);
    return impl;
}

RpcServerCall RpcServerCallImpl::New(const KaNuvHttp::HttpInputRequest& request) {
    return RpcHttpServerCall(Create(request, "RpcServerCallImpl::New()"));
}

void RpcServerCallImpl::Refuse(const char* faultString, const KaPaxMsg::Message_t& message) {
    // The client learns of its mistake from the fault; the caller from the exception, also
    // when the fault could not be sent.
    KaNuvCore::Quietly([this, faultString] {
        const KaNuvSoap::SoapFaultException fault(KaNuvSoap::SOAPFaultCode("Client.InvalidMessage", faultString),
                                                  request_.GetURI());
        CreateFaultResponse(fault, "UTF-8");
    });
    NUV_THROW(RpcInvalidMessageException, RpcServer, message);
}

void RpcServerCallImpl::ReadFirst() {
    if (!requestRead_) ReadRequest(0, nullptr);
}

void RpcServerCallImpl::ReadRequest(int argc, const KaNuvSoap::SOAPArg** argv) {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcServerCall::ReadRequest()");
    const bool again = requestRead_;
    requestRead_ = true;
    if (again) {
        // The body is consumed: the envelope as read is parsed again for these arguments.
        KaPaxIo::UTF16CharArrayWriter_t text;
        WriteTo(text, false);
        reader_ = KaPaxIo::UTF16CharArrayReader_t(text.ToUTF16CharArray());
    }
    try {
        ReadFrom(reader_, argc, argv);
    } catch (const KaNuvSoap::SoapFaultException&) {
        NUV_THROW(SoapInvalidDocumentExecption, RpcServer, Messages::Error(Messages::RpcRequestHoldsFault));
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        // Answered here, whoever reads the request: a handler of the application's own as well.
        const int number = MessageNumber(e);
        if (number == Messages::SoapTreeOverBudget.number || number == Messages::SoapTreeOverWholeBudget.number)
            RefuseOverBudget(e, number == Messages::SoapTreeOverWholeBudget.number);
        throw;
    }
    if (!again && GetSOAPMethod() == nullptr)
        NUV_THROW(SoapInvalidDocumentExecption, RpcServer, Messages::Error(Messages::RpcRequestNoMethod));
    for (int i = 0; i < argc; ++i)
        if (argv[i] != nullptr) CheckScalarArgument(*argv[i], i + 1, GetSOAPMethod());
}

const char* RpcServerCallImpl::GetMethodName() {
    if (methodNameUtf16_.GetLength() == 0 && !soapAction_.empty()) methodNameUtf16_ = FragmentOf(soapAction_);
    if (methodNameUtf16_.GetLength() == 0) {
        try {
            methodNameUtf16_ = request_.GetURI().GetFragment().ToUTF16();
        } catch (...) {
        }
    }
    if (methodNameUtf16_.GetLength() == 0) {
        ReadFirst();
        if (const KaNuvSoap::SOAPElement* method = GetSOAPMethod()) {
            const unsigned short* name = method->GetName();
            methodNameUtf16_ = UTF16CharArray_t(name, UTF16CharArray_t::Strlen(name));
        }
    }
    if (methodName_.GetLength() == 0) methodName_ = KaPaxArray::CharArray_t(methodNameUtf16_);
    return methodName_.c_str();
}

RpcHttpServerResponse RpcServerCallImpl::CreateResponse() {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcServerCall::CreateResponse()");
    ReadFirst();
    if (response_.IsNull()) response_ = RpcHttpServerResponse(request_.CreateResponse(HttpStatus(HttpStatusTable::OK)));
    const KaNuvSoap::SOAPElement* method = GetSOAPMethod();
    if (method == nullptr)
        NUV_THROW(SoapInvalidDocumentExecption, RpcServer, Messages::Error(Messages::RpcRequestNoMethod));
    if (*method->GetName() == 0)
        NUV_THROW(SoapInvalidDocumentExecption, RpcServer, Messages::Error(Messages::RpcRequestNoMethodName));
    std::u16string name =
        UTF16CharArray_t(method->GetName(), UTF16CharArray_t::Strlen(method->GetName())).ToU16String();
    name += u"Response";
    auto* answer = static_cast<RpcServerResponseImpl*>(response_.operator->());
    answer->SetMethod(method->GetPrefix(), UTF16CharArray_t(name).GetData(), method->GetNamespaceUri());
    KaNuvSoap::SOAPElement* created = answer->GetSOAPMethod();
    if (created == nullptr) NUV_THROW(RpcException, RpcServer, Messages::Error(Messages::RpcResponseNoMethod));
    for (int i = 0; i < method->GetNamespaceCount(); ++i)
        created->AddNamespace(method->GetNamespacePrefix(i), method->GetNamespaceUri(i));
    return response_;
}

void RpcServerCallImpl::CreateFaultResponse(const KaNuvSoap::SoapFaultException& fault, const char* charset) {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcServerCall::CreateFaultResponse()");
    // A body refused before its reader was made is never read.
    if (!reader_.IsNull()) KaNuvCore::Quietly([this] { ReadFirst(); });
    NUV_TRACE(GetRpcServerTracer, 0x11,
              "RpcServerCall::CreateFaultResponse() Returning SOAP Fault to client: " << fault);
    if (response_.IsNull())
        response_ = RpcHttpServerResponse(request_.CreateResponse(HttpStatus(HttpStatusTable::InternalServerError)));
    response_.SendFaultResponse(fault, charset);
}

void RpcServerCallImpl::RefuseOverBudget(const KaPaxMsg::Exception_t& e, bool lasting) {
    // The refused document is never used: its tree and its count go before the answer, which a
    // slow client may take long to read, and before the client, having read it, sends again.
    DropTree();
    NUV_TRACE(GetRpcServerTracer, 1,
              "RpcServerCall::ReadRequest() " << (lasting ? "The request is larger than the memory budget: "
                                                          : "No room in memory for the request: ")
                                              << e);
    KaNuvCore::Quietly([&] {
        if (response_.IsNull()) {
            // Sending it again helps only when other requests held the room.
            KaNuvHttp::HttpOutputResponse http = request_.CreateResponse(
                HttpStatus(lasting ? HttpStatusTable::RequestEntityTooLarge : HttpStatusTable::ServiceUnavailable));
            if (!lasting)
                http.SetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKey::RetryAfter),
                               std::to_string(KaNuvHttp::HttpInputRequestImpl::MemoryBudgetRetryAfterSeconds).c_str());
            // The client may still be sending the rest of the document: the connection ends with a
            // lingering close, so that the answer is not destroyed by a reset before it is read.
            if (!request_->GetConnection().IsNull()) request_->GetConnection()->LingerOnClose();
            response_ = RpcHttpServerResponse(http);
        }
        response_.SendFaultResponse(BudgetFault(request_, "KaPaxMsg::RuntimeException_t", e, lasting), "UTF-8");
    });
}

KaNuvHttp::HttpOutputResponse RpcServerCallImpl::CreateHttpResponse(const HttpStatus& status) {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcHttpServerCall::CreateHttpResponse()");
    ReadFirst();
    return request_.CreateResponse(status);
}

RpcServerCall::RpcServerCall() : SOAPEnvelope(static_cast<KaNuvSoap::SOAPEnvelopeImpl*>(nullptr)) {}

RpcServerCall::RpcServerCall(RpcServerCallImpl* implementation) : SOAPEnvelope(implementation) {}

RpcServerCall::~RpcServerCall() = default;

RpcServerCallImpl* RpcServerCall::Impl(const char* member) const {
    return CheckedImpl<RpcServerCallImpl>(KaNuvCore::ExceptionTracer::RpcServer, member, __FILE__, __LINE__);
}

const char* RpcServerCall::GetMethodName() const { return Impl("RpcServerCall::GetMethodName()")->GetMethodName(); }

const char* RpcServerCall::GetOriginatorID() const {
    return Impl("RpcServerCall::GetOriginatorID()")->GetRequest().GetOriginatorID();
}

bool RpcServerCall::Authenticated() const {
    return Impl("RpcServerCall::Authenticated()")->GetRequest().Authenticated();
}

const KaPaxNet::URI_t& RpcServerCall::GetURI() const { return Impl("RpcServerCall::GetURI()")->GetRequest().GetURI(); }

void RpcServerCall::ReadRequest(int argc, const KaNuvSoap::SOAPArg** argv) const {
    Impl("RpcServerCall::ReadRequest()")->ReadRequest(argc, argv);
}

RpcServerResponse RpcServerCall::CreateResponse() { return Impl("RpcServerCall::CreateResponse()")->CreateResponse(); }

void RpcServerCall::CreateFaultResponse(const KaNuvSoap::SoapFaultException& fault, const char* charset) {
    Impl("RpcServerCall::CreateFaultResponse()")->CreateFaultResponse(fault, charset);
}

void RpcServerCall::CreateFaultResponse(const unsigned short* message) {
    RpcServerCallImpl* impl = Impl("RpcServerCall::CreateFaultResponse()");
    KaNuvSoap::SoapFaultException fault{KaNuvSoap::SOAPFaultCode(KaNuvSoap::SOAPFaultCode::Client)};
    fault.SetFaultDetail(KaNuvSoap::SOAPFaultDetail("", KaPaxStr::String_t(message)));
    impl->CreateFaultResponse(fault, "UTF-8");
}

}  // namespace KaNuvRpc
