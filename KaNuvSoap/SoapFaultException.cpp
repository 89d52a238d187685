#include "KaNuvSoap/SoapFaultException.h"
#include <new>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Object.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvSoap/SOAPNamespace.h"
#include "KaNuvSoap/SoapFaultExceptionImpl.h"

namespace KaNuvSoap {

namespace {

using KaPaxArray::UTF16CharArray_t;

const unsigned short NoText[] = {0};

const char FaultCodeName[] = "faultcode";
const char FaultStringName[] = "faultstring";
const char FaultActorName[] = "faultactor";
const char DetailName[] = "detail";

const char NotAFault[] =
    "SoapFaultException::SoapFaultException(SOAPElement): Element specified is not a SOAP Fault "
    "element.";
const char NoFaultCode[] = "SoapFaultException::SoapFaultException(SOAPElement): Required faultcode not set.";

bool Equal(const unsigned short* a, const unsigned short* b) { return KaPaxStr::Compare(a, b, false) == 0; }

[[noreturn]] void Refuse(const char* text, const char* file, int line) {
    const KaPaxMsg::Message_t message(text, KaPaxMsg::Severity_t::Warning);
    KaNuvCore::ExceptionTracer::TraceThrow(KaNuvCore::ExceptionTracer::SOAP, "SoapException", message, file, line);
    throw SoapException(message);
}

// Replaces the element's names and content by an unqualified element holding `text`.
void Rebuild(SOAPElement& element, const char* name, const UTF16CharArray_t& text) {
    const UTF16CharArray_t wideName(name);
    element.EndElement(NoText, wideName.GetData(), NoText);
    element.StartElement(NoText, wideName.GetData(), NoText);
    element.Characters(text.GetData(), 0, text.GetLength());
    element.EndElement(NoText, wideName.GetData(), NoText);
}

KaPaxMsg::Message_t ErrorText(const KaPaxStr::String_t& text) {
    return KaPaxMsg::Message_t(text.c_str(), KaPaxMsg::Severity_t::Error);
}

std::unique_ptr<SoapFaultExceptionImpl> NewImpl(const char* member) {
    std::unique_ptr<SoapFaultExceptionImpl> impl(new (std::nothrow) SoapFaultExceptionImpl());
    if (!impl) KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::SOAP, member, __FILE__, __LINE__);
    return impl;
}

}  // namespace

SoapFaultExceptionImpl::SoapFaultExceptionImpl()
    : fault(SOAPNamespace::Prefix(), SOAPNamespace::Fault(), SOAPNamespace::Uri()) {
    fault.AddNamespace(SOAPNamespace::Prefix(), SOAPNamespace::Uri());
}

SoapFaultExceptionImpl::SoapFaultExceptionImpl(const SOAPElement& received) {
    if (!Equal(received.GetName(), SOAPNamespace::Fault()) || !Equal(received.GetNamespaceUri(), SOAPNamespace::Uri()))
        Refuse(NotAFault, __FILE__, __LINE__);
    fault = received;
    const SOAPElement* codeElement = Find(FaultCodeName);
    if (!codeElement) Refuse(NoFaultCode, __FILE__, __LINE__);
    std::string codeText = KaPaxStr::String_t(codeElement->GetCharacters()).Std();
    const size_t colon = codeText.find(':');
    if (colon != std::string::npos) codeText.erase(0, colon + 1);
    if (codeText.empty()) Refuse(NoFaultCode, __FILE__, __LINE__);
    const SOAPElement* stringElement = Find(FaultStringName);
    const KaPaxStr::String_t faultString =
        stringElement ? KaPaxStr::String_t(stringElement->GetCharacters()) : KaPaxStr::String_t();
    SetCode(SOAPFaultCode(codeText, faultString));
    if (const SOAPElement* actorElement = Find(FaultActorName))
        SetActor(KaPaxNet::URI_t(KaPaxStr::String_t(actorElement->GetCharacters())));
    if (const SOAPElement* detailElement = Find(DetailName)) SetDetail(*detailElement);
}

const SOAPElement* SoapFaultExceptionImpl::Find(const char* name) const {
    const UTF16CharArray_t wideName(name);
    if (const SOAPElement* child = fault.GetChildElement(wideName.GetData(), NoText)) return child;
    return fault.GetChildElement(wideName.GetData(), SOAPNamespace::Uri());
}

bool SoapFaultExceptionImpl::HasUnqualified(const char* name) const {
    return fault.GetChildElement(UTF16CharArray_t(name).GetData(), NoText) != nullptr;
}

void SoapFaultExceptionImpl::Link(SOAPElement& child, const char* name) {
    if (!HasUnqualified(name)) fault.AddChildElement(&child);
}

void SoapFaultExceptionImpl::SetCode(const SOAPFaultCode& newCode) {
    code = newCode;
    std::u16string text =
        UTF16CharArray_t(SOAPNamespace::Prefix(), UTF16CharArray_t::Strlen(SOAPNamespace::Prefix())).ToU16String();
    text += u':';
    text += code.GetCode().ToUTF16().ToU16String();
    Rebuild(faultcode, FaultCodeName, UTF16CharArray_t(text));
    Link(faultcode, FaultCodeName);
    Rebuild(faultstring, FaultStringName, code.GetString().ToUTF16());
    Link(faultstring, FaultStringName);
}

void SoapFaultExceptionImpl::SetActor(const KaPaxNet::URI_t& newActor) {
    actor = newActor;
    Rebuild(faultactor, FaultActorName, actor.ToString().ToUTF16());
    Link(faultactor, FaultActorName);
}

void SoapFaultExceptionImpl::SetDetail(const SOAPElement& newDetail) {
    detail = newDetail;
    Link(detail, DetailName);
}

SoapFaultExceptionImpl& SoapFaultException::Impl(const char* member) const {
    if (!impl_) KaNuvCore::Object::ThrowNullHandle(KaNuvCore::ExceptionTracer::SOAP, member, __FILE__, __LINE__);
    return *impl_;
}

SoapFaultException::SoapFaultException(const SOAPFaultCode& code)
    : SoapException(ErrorText(code.GetString())), impl_(NewImpl("SoapFaultException::SoapFaultException()")) {
    impl_->SetCode(code);
    RebuildMessages();
}

SoapFaultException::SoapFaultException(const SOAPFaultCode& code, const KaPaxNet::URI_t& actor)
    : SoapException(ErrorText(code.GetString())), impl_(NewImpl("SoapFaultException::SoapFaultException()")) {
    impl_->SetCode(code);
    impl_->SetActor(actor);
    RebuildMessages();
}

SoapFaultException::SoapFaultException(const SOAPFaultCode& code, const KaPaxNet::URI_t& actor,
                                       const SOAPElement& detail)
    : SoapException(ErrorText(code.GetString())), impl_(NewImpl("SoapFaultException::SoapFaultException()")) {
    impl_->SetCode(code);
    impl_->SetActor(actor);
    impl_->SetDetail(detail);
    RebuildMessages();
}

SoapFaultException::SoapFaultException(const SOAPElement& fault) : SoapException(ErrorText("")) {
    impl_.reset(new (std::nothrow) SoapFaultExceptionImpl(fault));
    if (!impl_)
        KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::SOAP, "SoapFaultException::SoapFaultException()",
                                         __FILE__, __LINE__);
    RebuildMessages();
}

SoapFaultException::SoapFaultException(const SoapFaultException& other)
    : SoapException(ErrorText(other.Impl("SoapFaultException::SoapFaultException()").code.GetString())) {
    *this = other;
}

SoapFaultException& SoapFaultException::operator=(const SoapFaultException& other) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SoapFaultException::operator=()");
    if (&other == this) return *this;
    const SoapFaultExceptionImpl& source = other.Impl("SoapFaultException::operator=()");
    std::unique_ptr<SoapFaultExceptionImpl> replacement = NewImpl("SoapFaultException::operator=()");
    replacement->SetCode(source.code);
    if (other.GetFaultActor()) replacement->SetActor(source.actor);
    if (other.GetFaultDetail()) replacement->SetDetail(source.detail);
    impl_ = std::move(replacement);
    RebuildMessages();
    return *this;
}

SoapFaultException& SoapFaultException::operator=(const SOAPElement& fault) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SoapFaultException::operator=()");
    std::unique_ptr<SoapFaultExceptionImpl> replacement(new (std::nothrow) SoapFaultExceptionImpl(fault));
    if (!replacement)
        KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::SOAP, "SoapFaultException::operator=()", __FILE__,
                                         __LINE__);
    impl_ = std::move(replacement);
    RebuildMessages();
    return *this;
}

SoapFaultException::~SoapFaultException() = default;

const SOAPElement* SoapFaultException::GetFaultElement() const {
    return &Impl("SoapFaultException::GetFaultElement()").fault;
}

const SOAPFaultCode* SoapFaultException::GetFaultCode() const {
    return &Impl("SoapFaultException::GetFaultCode()").code;
}

const KaPaxNet::URI_t* SoapFaultException::GetFaultActor() const {
    const SoapFaultExceptionImpl& impl = Impl("SoapFaultException::GetFaultActor()");
    return impl.HasUnqualified(FaultActorName) ? &impl.actor : nullptr;
}

const SOAPFaultDetail* SoapFaultException::GetFaultDetail() const {
    const SoapFaultExceptionImpl& impl = Impl("SoapFaultException::GetFaultDetail()");
    return impl.HasUnqualified(DetailName) ? &impl.detail : nullptr;
}

void SoapFaultException::SetFaultActor(const KaPaxNet::URI_t& actor) {
    Impl("SoapFaultException::SetFaultActor()").SetActor(actor);
    RebuildMessages();
}

void SoapFaultException::SetFaultDetail(const SOAPElement& detail) {
    Impl("SoapFaultException::SetFaultDetail()").SetDetail(detail);
    RebuildMessages();
}

void SoapFaultException::RebuildMessages() {
    const SoapFaultExceptionImpl& impl = Impl("SoapFaultException::RebuildMessages()");
    KaPaxMsg::MessageList_t list;
    list.Add(ErrorText("SoapFaultException: "));
    list.Add(ErrorText("faultcode: " + impl.code.GetCode()));
    list.Add(ErrorText("faultstring: " + impl.code.GetString()));
    if (const KaPaxNet::URI_t* actor = GetFaultActor()) list.Add(ErrorText("faultactor: " + actor->ToString()));
    if (const SOAPFaultDetail* detail = GetFaultDetail())
        list.Add(ErrorText("faultdetail:\n" + detail->ToString(true)));
    SetMessageList(list);
}

}  // namespace KaNuvSoap
