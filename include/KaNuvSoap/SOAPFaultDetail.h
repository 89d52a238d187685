// The library's own SOAP fault detail: a "detail" element holding "nuve:nuvdetail" in
// the fault-detail namespace, with an optional error code, exception class name and
// message, in that order.
#pragma once
#include "KaNuvSoap/SOAPElement.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSoap {

class SOAPFaultDetail : public SOAPElement {
public:
    // Format flags of an exception's message list carried as the message.
    static constexpr int ExceptionFormatFlags = 36;

    // "detail" holding an empty "nuvdetail".
    SOAPFaultDetail();
    // The error code always; the texts only when not empty.
    SOAPFaultDetail(int errorCode, const KaPaxStr::String_t& exception, const KaPaxStr::String_t& message);
    // Both texts empty: an empty "detail"; otherwise "nuvdetail" with the texts that are not empty.
    SOAPFaultDetail(const KaPaxStr::String_t& exception, const KaPaxStr::String_t& message);
    // The message is `e`'s message list in its trace form.
    SOAPFaultDetail(const KaPaxStr::String_t& exception, const KaPaxMsg::Exception_t& e);
    // From any "detail" element, as the assignment below.
    explicit SOAPFaultDetail(const SOAPElement& detail);
    SOAPFaultDetail(const SOAPFaultDetail& other);
    ~SOAPFaultDetail() override;

    // An element not named "detail" is refused (SoapException). One without child
    // elements but with text becomes a detail whose message is that text; any other is
    // copied as it is.
    SOAPFaultDetail& operator=(const SOAPElement& detail);
    SOAPFaultDetail& operator=(const SOAPFaultDetail& detail);

    KaPaxArray::UTF16CharArray_t GetCharacters() const override;

    bool IsErrorCodeSet() const;
    bool IsExceptionSet() const;
    bool IsMsgSet() const;
    // -1 when there is no error code.
    int GetErrorCode() const;
    // Empty when missing.
    KaPaxStr::String_t GetException() const;
    KaPaxStr::String_t GetMsg() const;

private:
    // Rebuilds the whole tree through the parse events.
    void Build(bool withInner, const int* errorCode, const KaPaxStr::String_t& exception,
               const KaPaxStr::String_t& message);
    const SOAPElement* Part(const KaPaxArray::UTF16CharArray_t& name) const;
};

}  // namespace KaNuvSoap
