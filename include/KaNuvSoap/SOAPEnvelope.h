// Handle on a SOAPEnvelopeImpl: one SOAP 1.1 document, built through setters that keep
// the SOAP order (Header, then a Body holding one method or one Fault), written in a
// chosen encoding, or read and checked, a received Fault being thrown as
// SoapFaultException. Copies share one document.
#pragma once
#include "KaNuvCore/Object.h"
#include "KaNuvSoap/SOAPArg.h"
#include "KaNuvSoap/SOAPElement.h"
#include "KaNuvSoap/SoapFaultException.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxIo/Reader_t.h"
#include "KaPaxIo/Writer_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSoap {

class SOAPEnvelopeImpl;

class SOAPEnvelope : public KaNuvCore::Object {
public:
    // The skeleton: an empty Envelope declaring "SOAP-ENV", "xs" and "xsi" and carrying
    // "SOAP-ENV:encodingStyle".
    SOAPEnvelope();
    SOAPEnvelope(const SOAPEnvelope&) = default;
    SOAPEnvelope& operator=(const SOAPEnvelope&) = default;
    ~SOAPEnvelope() override;

    // Links `entry` (still the caller's) into the Header; refused once a Body exists.
    void SetSOAPHeader(SOAPElement* entry);
    // The method element, the one child of the Body; refused when the Body holds
    // anything. With a namespace, the prefix is declared on the method element.
    void SetMethod(const unsigned short* name);
    void SetMethod(const unsigned short* prefix, const unsigned short* name);
    void SetMethod(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri);
    void SetMethod(const char* name);
    void SetMethod(const char* prefix, const char* name);
    void SetMethod(const char* prefix, const char* name, const char* uri);
    // Links the arguments (still the caller's) under the method, in array order.
    void SetArgs(int count, const SOAPArg** args);
    // The Body holds a copy of `fault` instead of a method (a Header stays).
    void SetSOAPFault(const SoapFaultException& fault);
    // The Body holds a Client fault whose detail message is `text`.
    void SetFaultDetail(const unsigned short* text);
    void SetFaultDetail(const char* text);

    // Pointers into the tree, valid until it is replaced (ReadFrom, SetSOAPFault) or
    // the document goes; found by name, so they serve built and read documents alike.
    SOAPElement* GetSOAPEnvelope() const;
    SOAPElement* GetSOAPHeaders() const;
    SOAPElement* GetSOAPBody() const;
    SOAPElement* GetSOAPFault() const;
    // Null when the Body holds a Fault, is empty or missing.
    SOAPElement* GetSOAPMethod() const;

    // Reads a document, binding the arguments to the method's children, and checks it:
    // SoapInvalidDocumentExecption (root not "Envelope", no Body),
    // SoapInvalidVersionException (another namespace), SoapFaultException for a
    // received Fault. The tree read stays in the envelope also after a throw.
    void ReadFrom(const KaPaxIo::Reader_t& reader, int count, const SOAPArg** args);
    void ReadFrom(const KaPaxIo::InputStream_t& in, const char* encoding, int count, const SOAPArg** args);
    // No XML declaration; two columns a level when `indent`.
    void WriteTo(const KaPaxIo::Writer_t& out, bool indent) const;
    void WriteTo(const KaPaxIo::OutputStream_t& out, const char* encoding, bool indent) const;
    KaPaxStr::String_t ToString(bool indent) const;
    // UTF-8 bytes.
    KaPaxArray::CharArray_t ToCharArray(bool indent) const;

protected:
    // For the handles of derived documents: takes one reference on `implementation`.
    explicit SOAPEnvelope(SOAPEnvelopeImpl* implementation);
};

}  // namespace KaNuvSoap
