/*
 * Base of the typed SOAP arguments: an element that can carry an xsi:type attribute.
 * SetXSITypeAttribute adds the attribute under the instance prefix with a value of the form
 * "<XMLPrefix>:<typeName>". GetTypeAttribute looks the attribute up again by that qualified name
 * and returns only the part after the colon, so the two round-trip a type name.
 */
#include "KaNuvSoap/SOAPArg.h"
#include <string>
#include "KaNuvCore/TraceSite.h"
#include "KaNuvSoap/SOAPNamespace.h"

namespace KaNuvSoap {

namespace {

const char TypeAttributeName[] = "type";

// "xsi:type", built from the one spelling of the instance prefix.
KaPaxArray::UTF16CharArray_t TypeAttributeQName() {
    std::u16string q =
        KaPaxArray::UTF16CharArray_t(SOAPNamespace::XMLInstancePrefix(),
                                     KaPaxArray::UTF16CharArray_t::Strlen(SOAPNamespace::XMLInstancePrefix()))
            .ToU16String();
    q += u':';
    q += KaPaxArray::UTF16CharArray_t(TypeAttributeName).ToU16String();
    return KaPaxArray::UTF16CharArray_t(q);
}

}  // namespace

SOAPArg::SOAPArg(const unsigned short* name)
    : SOAPElement(SOAPNamespace::EmptyString(), name, SOAPNamespace::EmptyString()) {}

SOAPArg::SOAPArg(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri)
    : SOAPElement(prefix, name, namespaceUri) {}

SOAPArg::~SOAPArg() = default;

void SOAPArg::SetXSITypeAttribute(const char* typeName) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPArg::SetXSITypeAttribute()");
    std::u16string value =
        KaPaxArray::UTF16CharArray_t(SOAPNamespace::XMLPrefix(),
                                     KaPaxArray::UTF16CharArray_t::Strlen(SOAPNamespace::XMLPrefix()))
            .ToU16String();
    value += u':';
    value += KaPaxArray::UTF16CharArray_t(typeName).ToU16String();
    AddAttribute(SOAPNamespace::XMLInstancePrefix(), KaPaxArray::UTF16CharArray_t(TypeAttributeName).GetData(),
                 KaPaxArray::UTF16CharArray_t(value).GetData(), SOAPNamespace::EmptyString());
}

// The base adds no type attribute. The typed arguments override this and call SetXSITypeAttribute
// with their schema type name.
void SOAPArg::SetTypeAttribute() {}

KaPaxArray::CharArray_t SOAPArg::GetTypeAttribute() const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPArg::GetTypeAttribute()");
    const unsigned short* value = GetAttributeValue(TypeAttributeQName().GetData());
    if (value == nullptr) return KaPaxArray::CharArray_t();
    const KaPaxArray::CharArray_t text(value);
    // Only the first colon splits, so "p:double" gives "double". A value with no colon is returned
    // whole, and an absent attribute gives an empty array.
    const auto colon = text.View().find(':');
    return colon == std::string_view::npos ? text : KaPaxArray::CharArray_t(text.View().substr(colon + 1));
}

}  // namespace KaNuvSoap
