/*
 * Builds, reads and checks a SOAP envelope. SOAPEnvelopeImpl holds the Envelope element and owns
 * the Header, Body, method element and fault it creates, linking each into the envelope tree; the
 * SOAPEnvelope methods at the end pass every call to it through NUV_IMPL. A document is built in
 * order: header entries before any Body, then the method, then its arguments, while a fault
 * replaces a Body that carries a method. A read goes into the envelope element, counted against a
 * memory limit once ChargeTrees has been called, and Check then tests the root, the version and
 * the Body, and throws a Fault it finds as a SoapFaultException.
 */
#include "KaNuvSoap/SOAPEnvelope.h"
#include <new>
#include <vector>
#include "KaNuvCore/HandleSite.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/message/MemoryBody.h"
#include "KaNuvSoap/SOAPElementImpl.h"
#include "KaNuvSoap/SOAPEnvelopeImpl.h"
#include "KaNuvSoap/SOAPFaultDetail.h"
#include "KaNuvSoap/SOAPNamespace.h"
#include "KaNuvSoap/SOAPParser.h"
#include "KaNuvSoap/SoapInvalidDocumentExecption.h"
#include "KaNuvSoap/SoapInvalidVersionException.h"
#include "KaPaxCodeset/Codeset_t.h"
#include "KaPaxIo/InputStreamReader_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvSoap {

namespace {

using KaNuvCore::Messages;
using KaPaxArray::UTF16CharArray_t;

// Two UTF-16 names are equal when KaPaxStr::Compare, given false as its third argument, returns 0;
// Check tests the root's name and URI with it.
bool Equal(const unsigned short* a, const unsigned short* b) { return KaPaxStr::Compare(a, b, false) == 0; }

// The bound arguments as the element reader takes them.
std::vector<const SOAPElement*> Elements(int count, const SOAPArg** args) {
    std::vector<const SOAPElement*> elements;
    // Empty when count is zero or less or args is null. Otherwise each SOAPArg pointer is
    // converted into a new array of SOAPElement pointers one by one, because the array itself
    // cannot be reinterpreted as the other pointer type.
    if (count > 0 && args != nullptr) elements.assign(args, args + count);
    return elements;
}

}  // namespace

// The root takes the envelope prefix, name and URI, then declares that prefix and the XML and
// XML-instance prefixes on itself and gets the encoding-style attribute under the envelope prefix
// with an empty type, so a document built from scratch carries them when written.
SOAPEnvelopeImpl::SOAPEnvelopeImpl()
    : envelope_(SOAPNamespace::Prefix(), SOAPNamespace::Envelope(), SOAPNamespace::Uri()) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPEnvelope constructor");
    envelope_.AddNamespace(SOAPNamespace::Prefix(), SOAPNamespace::Uri());
    envelope_.AddNamespace(SOAPNamespace::XMLPrefix(), SOAPNamespace::XMLUri());
    envelope_.AddNamespace(SOAPNamespace::XMLInstancePrefix(), SOAPNamespace::XMLInstanceUri());
    envelope_.AddAttribute(SOAPNamespace::Prefix(), SOAPNamespace::EncodingStyleAttribute(),
                           SOAPNamespace::EncodingStyleAttributeValue(), SOAPNamespace::EmptyString());
}

// The parts go first, while envelope_, which links them, is still whole; envelope_ is the first
// member declared, so it is destroyed last.
SOAPEnvelopeImpl::~SOAPEnvelopeImpl() {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPEnvelope destructor");
    header_.reset();
    body_.reset();
    method_.reset();
    fault_.reset();
}

void SOAPEnvelopeImpl::DestroyThis() { delete this; }

// Nothrow new turns a failed allocation into the library's no-memory exception, tagged with
// `member` for the trace, instead of std::bad_alloc.
std::unique_ptr<SOAPElement> SOAPEnvelopeImpl::NewPart(const unsigned short* name, const char* member) {
    std::unique_ptr<SOAPElement> part(new (std::nothrow)
                                          SOAPElement(SOAPNamespace::Prefix(), name, SOAPNamespace::Uri()));
    if (!part) KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::SOAP, member, __FILE__, __LINE__);
    return part;
}

void SOAPEnvelopeImpl::SetSOAPHeader(SOAPElement* entry) {
    // The Header must come before the Body. The test looks in the tree, so a Body read from a
    // document counts as well as one made by SetMethod or SetSOAPFault.
    if (GetSOAPBody() != nullptr)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, SOAP, Messages::Error(Messages::SoapHeaderAfterBody));
    // The Header is made and linked into the envelope once; later entries join that same Header.
    if (!header_) {
        header_ = NewPart(SOAPNamespace::Header(), "SOAPEnvelope::SetSOAPHeader()");
        envelope_.AddChildElement(header_.get());
    }
    header_->AddChildElement(entry);
}

void SOAPEnvelopeImpl::SetMethod(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) {
    // A method is refused once the Body holds a Fault, when the Body already has any child, or
    // when a method was set before, so the method is always the Body's first child, which is where
    // GetSOAPMethod looks.
    if (GetSOAPFault() != nullptr)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, SOAP, Messages::Error(Messages::SoapMethodAfterFault));
    if ((body_ && body_->GetChildElementCount() > 0) || method_)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, SOAP, Messages::Error(Messages::SoapMethodBodyNotEmpty));
    // The method is made before any Body, so a failed allocation here or in NewPart leaves the
    // envelope as it was.
    std::unique_ptr<SOAPElement> method(new (std::nothrow) SOAPElement(prefix, name, uri));
    if (!method)
        KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::SOAP, "SOAPEnvelope::SetMethod()", __FILE__,
                                         __LINE__);
    // A declaration is added only for a non-empty URI: prefix "ns" with URI "urn:x" declares ns on
    // the method itself, while an empty URI adds nothing.
    if (uri && *uri) method->AddNamespace(prefix, uri);
    if (!body_) {
        body_ = NewPart(SOAPNamespace::Body(), "SOAPEnvelope::SetMethod()");
        envelope_.AddChildElement(body_.get());
    }
    method_ = std::move(method);
    body_->AddChildElement(method_.get());
}

void SOAPEnvelopeImpl::SetArgs(int count, const SOAPArg** args) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPEnvelope::SetArgs(int, SOAPArg const *)");
    // GetSOAPMethod is null when there is no Body or the Body holds a Fault, so arguments need a
    // method and no fault.
    SOAPElement* method = GetSOAPMethod();
    if (method == nullptr)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, SOAP, Messages::Error(Messages::SoapArgsWithoutMethod));
    // A null array adds nothing, and so does a count of zero or less; otherwise the array must
    // hold count entries, which are added to the method in array order.
    if (args == nullptr) return;
    for (int i = 0; i < count; ++i) method->AddChildElement(args[i]);
}

void SOAPEnvelopeImpl::SetSOAPFault(const SoapFaultException& fault) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPEnvelope::SetSOAPFault()");
    // The copy and any new Body are made before the envelope changes, so a failed allocation
    // leaves it whole.
    std::unique_ptr<SoapFaultException> copy(new (std::nothrow) SoapFaultException(fault));
    if (!copy)
        KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::SOAP, "SOAPEnvelope::SetSOAPFault()", __FILE__,
                                         __LINE__);
    std::unique_ptr<SOAPElement> newBody;
    // A new Body is needed when there is none, or when the Body holds children but no Fault, as
    // after SetMethod and SetArgs: that Body is then replaced whole, and its method with it. An
    // empty Body, or one that already holds a Fault, is kept.
    if (!body_ || (body_->GetChildElementCount() > 0 &&
                   body_->GetChildElement(SOAPNamespace::Fault(), SOAPNamespace::Uri()) == nullptr))
        newBody = NewPart(SOAPNamespace::Body(), "SOAPEnvelope::SetSOAPFault()");
    // Nothing below fails: the envelope changes as a whole or not at all.
    if (newBody) {
        if (body_) {
            // The replaced Body goes with its method: method_ is freed here, and the old Body is
            // unlinked, then freed when the move below replaces body_.
            method_.reset();
            envelope_.RemoveChildElement(body_.get());
        }
        body_ = std::move(newBody);
        envelope_.AddChildElement(body_.get());
    }
    // A fault set before is unlinked before the assignment frees its copy, so the Body ends up
    // with the one new Fault element.
    if (fault_) body_->RemoveChildElement(fault_->GetFaultElement());
    fault_ = std::move(copy);
    body_->AddChildElement(fault_->GetFaultElement());
}

void SOAPEnvelopeImpl::SetFaultDetail(const unsigned short* text) {
    // Builds a Client fault whose detail holds only the message. With an empty exception name,
    // SOAPFaultDetail leaves out the exception part, and an empty text leaves out the inner
    // element as well.
    SoapFaultException fault{SOAPFaultCode(SOAPFaultCode::Client)};
    const UTF16CharArray_t message(text, UTF16CharArray_t::Strlen(text));
    fault.SetFaultDetail(SOAPFaultDetail("", KaPaxStr::String_t(message)));
    SetSOAPFault(fault);
}

SOAPElement* SOAPEnvelopeImpl::GetSOAPEnvelope() const { return &envelope_; }

// The getters search the envelope tree by local name and envelope URI instead of using the owned
// members, so they also find the parts of a document just read.
SOAPElement* SOAPEnvelopeImpl::GetSOAPHeaders() const {
    return envelope_.GetChildElement(SOAPNamespace::Header(), SOAPNamespace::Uri());
}

SOAPElement* SOAPEnvelopeImpl::GetSOAPBody() const {
    return envelope_.GetChildElement(SOAPNamespace::Body(), SOAPNamespace::Uri());
}

SOAPElement* SOAPEnvelopeImpl::GetSOAPFault() const {
    const SOAPElement* body = GetSOAPBody();
    return body ? body->GetChildElement(SOAPNamespace::Fault(), SOAPNamespace::Uri()) : nullptr;
}

SOAPElement* SOAPEnvelopeImpl::GetSOAPMethod() const {
    const SOAPElement* body = GetSOAPBody();
    // With a Fault in the Body there is no method; otherwise the method is the Body's first child,
    // whatever its name.
    if (body == nullptr || GetSOAPFault() != nullptr) return nullptr;
    return body->GetChildElement(0);
}

void SOAPEnvelopeImpl::ChargeTrees(long long limitBytes) {
    // The MemoryBody is made on the first call only. Later calls just change the limit, and the
    // charge already held stays.
    if (!treeCharge_) {
        treeCharge_.reset(new (std::nothrow) KaNuvHttp::MemoryBody);
        if (!treeCharge_)
            KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::SOAP, "SOAPEnvelope::ChargeTrees()", __FILE__,
                                             __LINE__);
    }
    treeLimitBytes_ = limitBytes;
}

void SOAPEnvelopeImpl::DropTree() noexcept {
    // Drop clears what the read left in every element, bound ones included. The root's names then
    // go, SetNames running through KaNuvCore::Quietly inside this noexcept function, and started_
    // is cleared so the next read begins a fresh tree.
    SOAPElementImpl& root = SOAPElementImpl::Of(envelope_);
    root.Drop();
    KaNuvCore::Quietly([&] { root.SetNames(nullptr, nullptr, nullptr); });
    root.started_ = false;
    // Last, the charge drops to zero, freeing the room the tree counted for the next call.
    if (treeCharge_) treeCharge_->Clear();
}

void SOAPEnvelopeImpl::Read(const KaPaxIo::Reader_t& reader, int count, const SOAPArg** args) {
    std::vector<const SOAPElement*> elements = Elements(count, args);
    // argv is null, not the data of an empty vector, when nothing is bound.
    const int argc = static_cast<int>(elements.size());
    const SOAPElement** argv = elements.empty() ? nullptr : elements.data();
    // An uncharged envelope reads through SOAPElement::ReadFrom; a charged one reads through
    // SOAPParser::Read with the charge and the limit.
    if (!treeCharge_) return envelope_.ReadFrom(reader, argc, argv);
    // The tree read before goes with the new read's first start tag: its count goes now.
    treeCharge_->Clear();
    SOAPParser::Read(&envelope_, reader, argc, argv, treeCharge_.get(), treeLimitBytes_);
}

void SOAPEnvelopeImpl::ReadFrom(const KaPaxIo::Reader_t& reader, int count, const SOAPArg** args) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPEnvelope::ReadFrom(in)");
    // Check runs only after the whole read, so a fault document is first read in full and then
    // thrown.
    Read(reader, count, args);
    Check();
}

void SOAPEnvelopeImpl::ReadFrom(const KaPaxIo::InputStream_t& in, const char* encoding, int count,
                                const SOAPArg** args) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPEnvelope::ReadFrom(is, encoding)");
    // The temporary reader lives until the end of the full expression, which covers the whole of
    // Read; on this path a null encoding reads as UTF-8.
    if (treeCharge_) {
        // No buffer in between, as SOAPElement::ReadFrom reads a stream.
        Read(KaPaxIo::InputStreamReader_t(in, KaPaxCodeset::Codeset_t(encoding ? encoding : "UTF-8")), count, args);
    } else {
        std::vector<const SOAPElement*> elements = Elements(count, args);
        envelope_.ReadFrom(in, encoding, static_cast<int>(elements.size()),
                           elements.empty() ? nullptr : elements.data());
    }
    Check();
}

void SOAPEnvelopeImpl::Check() const {
    // The name is tested before the URI. A wrong root throws SoapInvalidDocumentExecption with the
    // found and the expected name, and the right name under another URI throws
    // SoapInvalidVersionException with the found URI.
    if (!Equal(envelope_.GetName(), SOAPNamespace::Envelope())) {
        NUV_THROW(SoapInvalidDocumentExecption, SOAP,
                  Messages::Error(Messages::SoapWrongRoot)
                      << KaPaxStr::String_t(envelope_.GetName()) << KaPaxStr::String_t(SOAPNamespace::Envelope()));
    }
    if (!Equal(envelope_.GetNamespaceUri(), SOAPNamespace::Uri())) {
        NUV_THROW(SoapInvalidVersionException, SOAP,
                  Messages::Error(Messages::SoapWrongVersion) << KaPaxStr::String_t(envelope_.GetNamespaceUri()));
    }
    SOAPElement* body = GetSOAPBody();
    // A document without a Body is refused. An empty Body passes.
    if (body == nullptr) NUV_THROW(SoapInvalidDocumentExecption, SOAP, Messages::Error(Messages::SoapNoBody));
    SOAPElement* fault = body->GetChildElement(SOAPNamespace::Fault(), SOAPNamespace::Uri());
    // With no Fault the read succeeds; with one, ReadFrom always ends by throwing it.
    if (fault == nullptr) return;
    // The Fault gets the declarations in scope, so that it reads as a document of its own.
    for (const SOAPElement* scope :
         {static_cast<const SOAPElement*>(&envelope_), static_cast<const SOAPElement*>(body)}) {
        // The envelope's declarations are added first, then the Body's. They go onto the Fault
        // element in the tree itself, so the read tree keeps them after the throw.
        for (int i = 0; i < scope->GetNamespaceCount(); ++i)
            fault->AddNamespace(scope->GetNamespacePrefix(i), scope->GetNamespaceUri(i));
    }
    // The exception is built from the Fault element and traced through ExceptionTracer with its
    // formatted messages, then thrown as is.
    const SoapFaultException received(*fault);
    KaNuvCore::ExceptionTracer::TraceThrow(
        KaNuvCore::ExceptionTracer::SOAP, "KaNuvSoap::SoapFaultException",
        KaPaxMsg::Message_t(received.GetMessageList().Format().c_str(), KaPaxMsg::Severity_t::Error), __FILE__,
        __LINE__);
    throw received;
}

void SOAPEnvelopeImpl::WriteTo(const KaPaxIo::Writer_t& out, bool indent) const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPEnvelope::WriteTo(out)");
    envelope_.WriteTo(out, indent);
}

void SOAPEnvelopeImpl::WriteTo(const KaPaxIo::OutputStream_t& out, const char* encoding, bool indent) const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPEnvelope::WriteTo(os)");
    envelope_.WriteTo(out, encoding, indent);
}

KaPaxArray::CharArray_t SOAPEnvelopeImpl::ToCharArray(bool indent) const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPEnvelope::ToString()");
    return envelope_.ToCharArray(indent);
}

SOAPEnvelope::SOAPEnvelope() { NUV_CREATE_IMPL(SOAPEnvelopeImpl, SOAP, "SOAPEnvelope::SOAPEnvelope()"); }

SOAPEnvelope::SOAPEnvelope(SOAPEnvelopeImpl* implementation) : Object(implementation) {}

SOAPEnvelope::~SOAPEnvelope() = default;

void SOAPEnvelope::SetSOAPHeader(SOAPElement* entry) {
    NUV_IMPL(SOAPEnvelopeImpl, SOAP, "SOAPEnvelope::SetSOAPHeader()")->SetSOAPHeader(entry);
}

void SOAPEnvelope::SetMethod(const unsigned short* name) { SetMethod(nullptr, name, nullptr); }

void SOAPEnvelope::SetMethod(const unsigned short* prefix, const unsigned short* name) {
    SetMethod(prefix, name, nullptr);
}

// The shorter overloads pass null for what they leave out, and here a null prefix or URI becomes
// SOAPNamespace::EmptyString, so the implementation's SetMethod never gets null for either.
void SOAPEnvelope::SetMethod(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) {
    NUV_IMPL(SOAPEnvelopeImpl, SOAP, "SOAPEnvelope::SetMethod()")
        ->SetMethod(prefix ? prefix : SOAPNamespace::EmptyString(), name, uri ? uri : SOAPNamespace::EmptyString());
}

void SOAPEnvelope::SetMethod(const char* name) { SetMethod(nullptr, name, nullptr); }

void SOAPEnvelope::SetMethod(const char* prefix, const char* name) { SetMethod(prefix, name, nullptr); }

void SOAPEnvelope::SetMethod(const char* prefix, const char* name, const char* uri) {
    // The UTF-16 copies are temporaries that live until the call returns, so their pointers stay
    // valid through it.
    SetMethod(UTF16CharArray_t(prefix).GetData(), UTF16CharArray_t(name).GetData(), UTF16CharArray_t(uri).GetData());
}

void SOAPEnvelope::SetArgs(int count, const SOAPArg** args) {
    NUV_IMPL(SOAPEnvelopeImpl, SOAP, "SOAPEnvelope::SetArgs()")->SetArgs(count, args);
}

void SOAPEnvelope::SetSOAPFault(const SoapFaultException& fault) {
    NUV_IMPL(SOAPEnvelopeImpl, SOAP, "SOAPEnvelope::SetSOAPFault()")->SetSOAPFault(fault);
}

void SOAPEnvelope::SetFaultDetail(const unsigned short* text) {
    NUV_IMPL(SOAPEnvelopeImpl, SOAP, "SOAPEnvelope::SetFaultDetail()")->SetFaultDetail(text);
}

// The UTF-16 copy is a temporary that lives until the call returns.
void SOAPEnvelope::SetFaultDetail(const char* text) { SetFaultDetail(UTF16CharArray_t(text).GetData()); }

SOAPElement* SOAPEnvelope::GetSOAPEnvelope() const {
    return NUV_IMPL(SOAPEnvelopeImpl, SOAP, "SOAPEnvelope::GetSOAPEnvelope()")->GetSOAPEnvelope();
}

SOAPElement* SOAPEnvelope::GetSOAPHeaders() const {
    return NUV_IMPL(SOAPEnvelopeImpl, SOAP, "SOAPEnvelope::GetSOAPHeaders()")->GetSOAPHeaders();
}

SOAPElement* SOAPEnvelope::GetSOAPBody() const {
    return NUV_IMPL(SOAPEnvelopeImpl, SOAP, "SOAPEnvelope::GetSOAPBody()")->GetSOAPBody();
}

SOAPElement* SOAPEnvelope::GetSOAPFault() const {
    return NUV_IMPL(SOAPEnvelopeImpl, SOAP, "SOAPEnvelope::GetSOAPFault()")->GetSOAPFault();
}

SOAPElement* SOAPEnvelope::GetSOAPMethod() const {
    return NUV_IMPL(SOAPEnvelopeImpl, SOAP, "SOAPEnvelope::GetSOAPMethod()")->GetSOAPMethod();
}

void SOAPEnvelope::ReadFrom(const KaPaxIo::Reader_t& reader, int count, const SOAPArg** args) {
    NUV_IMPL(SOAPEnvelopeImpl, SOAP, "SOAPEnvelope::ReadFrom()")->ReadFrom(reader, count, args);
}

void SOAPEnvelope::ReadFrom(const KaPaxIo::InputStream_t& in, const char* encoding, int count, const SOAPArg** args) {
    NUV_IMPL(SOAPEnvelopeImpl, SOAP, "SOAPEnvelope::ReadFrom()")->ReadFrom(in, encoding, count, args);
}

void SOAPEnvelope::WriteTo(const KaPaxIo::Writer_t& out, bool indent) const {
    NUV_IMPL(SOAPEnvelopeImpl, SOAP, "SOAPEnvelope::WriteTo()")->WriteTo(out, indent);
}

void SOAPEnvelope::WriteTo(const KaPaxIo::OutputStream_t& out, const char* encoding, bool indent) const {
    NUV_IMPL(SOAPEnvelopeImpl, SOAP, "SOAPEnvelope::WriteTo()")->WriteTo(out, encoding, indent);
}

// ToString converts the result of ToCharArray.
KaPaxStr::String_t SOAPEnvelope::ToString(bool indent) const { return KaPaxStr::String_t(ToCharArray(indent)); }

KaPaxArray::CharArray_t SOAPEnvelope::ToCharArray(bool indent) const {
    return NUV_IMPL(SOAPEnvelopeImpl, SOAP, "SOAPEnvelope::WriteTo()")->ToCharArray(indent);
}

}  // namespace KaNuvSoap
