// The vocabulary of the library's own SOAP fault detail, private to the fault classes.
// Peers compare the namespace URI, so its text never changes once released.
#pragma once
#include "KaPaxArray/UTF16CharArray_t.h"

namespace KaNuvSoap::SOAPFaultDetailNames {

extern const KaPaxArray::UTF16CharArray_t Prefix;
extern const KaPaxArray::UTF16CharArray_t NamespaceUri;
extern const KaPaxArray::UTF16CharArray_t DetailElement;
extern const KaPaxArray::UTF16CharArray_t InnerElement;
extern const KaPaxArray::UTF16CharArray_t ExceptionElement;
extern const KaPaxArray::UTF16CharArray_t ErrorCodeElement;
extern const KaPaxArray::UTF16CharArray_t MessageElement;

}  // namespace KaNuvSoap::SOAPFaultDetailNames
