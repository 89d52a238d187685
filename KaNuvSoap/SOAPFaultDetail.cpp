/*
 * Builds and reads the detail element of a SOAP fault. Its content is one inner element in the
 * namespace of SOAPFaultDetailNames, holding up to three text children: an error code, an
 * exception name and a message, in that order. Build replaces whatever the element held by ending
 * and restarting it. Assigning any element with the detail's name copies it by writing it out and
 * reading that text back. The getters look the parts up again on each call, so they also read a
 * detail that came from a document.
 */
#include "KaNuvSoap/SOAPFaultDetail.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvSoap/SOAPArgInt.h"
#include "KaNuvSoap/SOAPFaultDetailNames.h"
#include "KaNuvSoap/SoapException.h"
#include "KaPaxIo/UTF16CharArrayReader_t.h"
#include "KaPaxIo/UTF16CharArrayWriter_t.h"

namespace KaNuvSoap {

namespace {

using KaPaxArray::UTF16CharArray_t;
namespace Names = SOAPFaultDetailNames;

// A single zero: an empty UTF-16 text, used for the detail's prefix and URI.
const unsigned short NoText[] = {0};

// Starts a child of parent under the detail prefix and namespace, gives it the text and ends it,
// so the child is complete before the next one starts.
void AddTextChild(SOAPElement& parent, const UTF16CharArray_t& name, const UTF16CharArray_t& text) {
    SOAPElement* child = parent.StartElement(Names::Prefix.GetData(), name.GetData(), Names::NamespaceUri.GetData());
    child->Characters(text.GetData(), 0, text.GetLength());
    child->EndElement(Names::Prefix.GetData(), name.GetData(), Names::NamespaceUri.GetData());
}

}  // namespace

SOAPFaultDetail::SOAPFaultDetail() : SOAPElement(NoText, Names::DetailElement.GetData()) {
    Build(true, nullptr, "", "");
}

SOAPFaultDetail::SOAPFaultDetail(int errorCode, const KaPaxStr::String_t& exception, const KaPaxStr::String_t& message)
    : SOAPElement(NoText, Names::DetailElement.GetData()) {
    Build(true, &errorCode, exception, message);
}

SOAPFaultDetail::SOAPFaultDetail(const KaPaxStr::String_t& exception, const KaPaxStr::String_t& message)
    : SOAPElement(NoText, Names::DetailElement.GetData()) {
    // No inner element is made when both texts are empty, unlike the other constructors, which
    // always add one.
    Build(!exception.IsEmpty() || !message.IsEmpty(), nullptr, exception, message);
}

SOAPFaultDetail::SOAPFaultDetail(const KaPaxStr::String_t& exception, const KaPaxMsg::Exception_t& e)
    : SOAPFaultDetail(exception, e.GetMessageList().Format(ExceptionFormatFlags)) {}

SOAPFaultDetail::SOAPFaultDetail(const SOAPElement& detail) : SOAPElement(NoText, Names::DetailElement.GetData()) {
    // Starts from the default content, which the assignment then replaces; an element with the
    // wrong name throws from there.
    Build(true, nullptr, "", "");
    *this = detail;
}

SOAPFaultDetail::SOAPFaultDetail(const SOAPFaultDetail& other)
    : SOAPFaultDetail(static_cast<const SOAPElement&>(other)) {}

SOAPFaultDetail::~SOAPFaultDetail() = default;

void SOAPFaultDetail::Build(bool withInner, const int* errorCode, const KaPaxStr::String_t& exception,
                            const KaPaxStr::String_t& message) {
    // A restart needs an element that is not started; a detail is only ever started
    // while this function or a parse runs.
    SOAPElement::EndElement(NoText, Names::DetailElement.GetData(), NoText);
    StartElement(NoText, Names::DetailElement.GetData(), NoText);
    if (withInner) {
        SOAPElement* inner =
            StartElement(Names::Prefix.GetData(), Names::InnerElement.GetData(), Names::NamespaceUri.GetData());
        // The namespace is declared on the inner element itself, so every part child is in its
        // scope.
        inner->AddNamespace(Names::Prefix.GetData(), Names::NamespaceUri.GetData());
        if (errorCode) AddTextChild(*inner, Names::ErrorCodeElement, SOAPArgInt::IntToUnicode(*errorCode));
        if (!exception.IsEmpty()) AddTextChild(*inner, Names::ExceptionElement, exception.ToUTF16());
        if (!message.IsEmpty()) AddTextChild(*inner, Names::MessageElement, message.ToUTF16());
        inner->EndElement(Names::Prefix.GetData(), Names::InnerElement.GetData(), Names::NamespaceUri.GetData());
    }
    EndElement(NoText, Names::DetailElement.GetData(), NoText);
}

SOAPFaultDetail& SOAPFaultDetail::operator=(const SOAPFaultDetail& detail) {
    return *this = static_cast<const SOAPElement&>(detail);
}

SOAPFaultDetail& SOAPFaultDetail::operator=(const SOAPElement& detail) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPFaultDetail::operator=()");
    if (&detail == this) return *this;
    // Only the local name is checked, not the namespace URI.
    if (KaPaxStr::Compare(detail.GetName(), Names::DetailElement.GetData(), false) != 0) {
        NUV_THROW(SoapException, SOAP,
                  KaPaxMsg::Message_t("SOAPFaultDetail::operator=(SOAPElement): Element specified is not a SOAP Fault "
                                      "detail element.",
                                      KaPaxMsg::Severity_t::Warning));
    }
    const UTF16CharArray_t text = detail.GetCharacters();
    // A detail of bare text becomes the message part: text "timeout" gives an inner element whose
    // only part is a message "timeout".
    if (detail.GetChildElementCount() == 0 && text.GetLength() > 0) {
        Build(true, nullptr, "", KaPaxStr::String_t(text));
        return *this;
    }
    // Anything else, an empty detail included, is copied whole: it is written without indent, and
    // that text is read back into this element.
    KaPaxIo::UTF16CharArrayWriter_t out;
    detail.WriteTo(out, false);
    const UTF16CharArray_t copy = out.ToUTF16CharArray();
    NUV_TRACE(GetSOAPTracer, 9, "SOAPElement::operator=(): " << copy);
    // Ending the element first lets the read restart it, as in Build.
    SOAPElement::EndElement(NoText, Names::DetailElement.GetData(), NoText);
    ReadFrom(KaPaxIo::UTF16CharArrayReader_t(copy));
    return *this;
}

KaPaxArray::UTF16CharArray_t SOAPFaultDetail::GetCharacters() const { return SOAPElement::GetCharacters(); }

const SOAPElement* SOAPFaultDetail::Part(const UTF16CharArray_t& name) const {
    // Null when either the inner element or the named part is missing.
    const SOAPElement* inner = GetChildElement(Names::InnerElement.GetData(), Names::NamespaceUri.GetData());
    return inner ? inner->GetChildElement(name.GetData(), Names::NamespaceUri.GetData()) : nullptr;
}

bool SOAPFaultDetail::IsErrorCodeSet() const { return Part(Names::ErrorCodeElement) != nullptr; }

bool SOAPFaultDetail::IsExceptionSet() const { return Part(Names::ExceptionElement) != nullptr; }

bool SOAPFaultDetail::IsMsgSet() const { return Part(Names::MessageElement) != nullptr; }

int SOAPFaultDetail::GetErrorCode() const {
    const SOAPElement* part = Part(Names::ErrorCodeElement);
    // An absent part gives -1, so only IsErrorCodeSet tells a code of -1 from no code at all.
    return part ? SOAPArgInt::UnicodeToInt(part->GetCharacters()) : -1;
}

KaPaxStr::String_t SOAPFaultDetail::GetException() const {
    const SOAPElement* part = Part(Names::ExceptionElement);
    return part ? KaPaxStr::String_t(part->GetCharacters()) : KaPaxStr::String_t();
}

KaPaxStr::String_t SOAPFaultDetail::GetMsg() const {
    const SOAPElement* part = Part(Names::MessageElement);
    return part ? KaPaxStr::String_t(part->GetCharacters()) : KaPaxStr::String_t();
}

}  // namespace KaNuvSoap
