// A SOAP 1.1 fault as an exception: code, fault string, optional actor and detail, and
// the matching Fault element, ready to be put into an envelope's body. Its message list
// is rebuilt from the parts after every change.
#pragma once
#include <memory>
#include "KaNuvSoap/SOAPElement.h"
#include "KaNuvSoap/SOAPFaultCode.h"
#include "KaNuvSoap/SOAPFaultDetail.h"
#include "KaNuvSoap/SoapException.h"
#include "KaPaxNet/URI_t.h"

namespace KaNuvSoap {

class SoapFaultExceptionImpl;

class SoapFaultException : public SoapException {
public:
    // A fault from its parts: children faultcode, faultstring, then faultactor and detail
    // when given.
    explicit SoapFaultException(const SOAPFaultCode& code);
    SoapFaultException(const SOAPFaultCode& code, const KaPaxNet::URI_t& actor);
    SoapFaultException(const SOAPFaultCode& code, const KaPaxNet::URI_t& actor, const SOAPElement& detail);
    // A fault read from a received SOAP Fault element, which is copied. An element that is
    // no SOAP Fault, or one without a usable faultcode, is refused with SoapException.
    explicit SoapFaultException(const SOAPElement& fault);
    // A copy is rebuilt from code, fault string, actor and detail only: other children of
    // a received Fault element and the sender's code prefix are not carried over.
    SoapFaultException(const SoapFaultException& other);
    SoapFaultException& operator=(const SoapFaultException& other);
    // A failure leaves the exception as it was.
    SoapFaultException& operator=(const SOAPElement& fault);
    ~SoapFaultException() override;

    const char* GetClassName() const noexcept override { return "SoapFaultException"; }

    // Pointers valid until the exception is assigned or destroyed.
    const SOAPElement* GetFaultElement() const;
    const SOAPFaultCode* GetFaultCode() const;
    // Null when the Fault element has no unqualified "faultactor" child.
    const KaPaxNet::URI_t* GetFaultActor() const;
    // Null when the Fault element has no unqualified "detail" child.
    const SOAPFaultDetail* GetFaultDetail() const;

    void SetFaultActor(const KaPaxNet::URI_t& actor);
    // A non-detail element is refused with SoapException.
    void SetFaultDetail(const SOAPElement& detail);

private:
    SoapFaultExceptionImpl& Impl(const char* member) const;
    void RebuildMessages();

    std::unique_ptr<SoapFaultExceptionImpl> impl_;
};

}  // namespace KaNuvSoap
