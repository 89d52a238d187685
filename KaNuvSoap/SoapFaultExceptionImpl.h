// The parts of one SoapFaultException and its Fault element. The four child elements are
// members here and only linked into the Fault element, which therefore goes last.
#pragma once
#include "KaNuvSoap/SOAPElement.h"
#include "KaNuvSoap/SOAPFaultCode.h"
#include "KaNuvSoap/SOAPFaultDetail.h"
#include "KaPaxNet/URI_t.h"

namespace KaNuvSoap {

class SoapFaultExceptionImpl {
public:
    // An empty "SOAP-ENV:Fault" declaring its own prefix, with an empty detail.
    SoapFaultExceptionImpl();
    // A copy of a received Fault element, whose own children stay as received; refused
    // with SoapException unless it is a SOAP Fault with a faultcode.
    explicit SoapFaultExceptionImpl(const SOAPElement& fault);
    SoapFaultExceptionImpl(const SoapFaultExceptionImpl&) = delete;
    SoapFaultExceptionImpl& operator=(const SoapFaultExceptionImpl&) = delete;

    // Each rebuilds its child elements and links those the Fault element has no
    // unqualified child of that name for.
    void SetCode(const SOAPFaultCode& code);
    void SetActor(const KaPaxNet::URI_t& actor);
    void SetDetail(const SOAPElement& detail);

    // The Fault element's child of that name, unqualified, else in the envelope namespace.
    const SOAPElement* Find(const char* name) const;
    bool HasUnqualified(const char* name) const;

    SOAPElement fault;
    SOAPFaultCode code;
    SOAPElement faultcode;
    SOAPElement faultstring;
    KaPaxNet::URI_t actor;
    SOAPElement faultactor;
    SOAPFaultDetail detail;

private:
    void Link(SOAPElement& child, const char* name);
};

}  // namespace KaNuvSoap
