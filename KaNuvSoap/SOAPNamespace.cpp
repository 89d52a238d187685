/*
 * Holds the library's fixed UTF-16 texts as load-time constants. One group is the vocabulary of
 * its own fault detail, declared in SOAPFaultDetailNames.h and reachable there by name. The other
 * group covers the SOAP envelope, encoding and XML Schema names and prefixes, which stay inside
 * this file and go out only through SOAPNamespace's accessors. Each accessor returns GetData of
 * one of these constants and builds no text of its own.
 */
#include "KaNuvSoap/SOAPNamespace.h"
#include "KaNuvSoap/SOAPFaultDetailNames.h"

// These constants are built before every other load-time object of the library (the
// lowest initialisation priority) and, being built first, are destroyed last: other
// objects may read them in their own constructors and destructors. Within this file
// they are built in the order written.
#define KANUV_SOAP_CONSTANT __attribute__((init_priority(101)))

namespace KaNuvSoap {

namespace SOAPFaultDetailNames {

// The fault detail names are defined with external linkage so the fault classes can use them
// directly, unlike the texts in the unnamed namespace below.
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t Prefix("nuve");
// The host is the project's own reserved name, never someone else's domain.
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t NamespaceUri(
    "http://kanuv.example/xmlns/nuv/soap/faultdetail/1.0");
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t DetailElement("detail");
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t InnerElement("nuvdetail");
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t ExceptionElement("exception");
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t ErrorCodeElement("errorcode");
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t MessageElement("message");

}  // namespace SOAPFaultDetailNames

namespace {

// Internal linkage: other files reach these only through the SOAPNamespace accessors at the end of
// the file.
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t PrefixText("SOAP-ENV");
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t UriText("http://schemas.xmlsoap.org/soap/envelope/");
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t EnvelopeText("Envelope");
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t HeaderText("Header");
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t BodyText("Body");
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t FaultText("Fault");
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t EncodingStyleAttributeText("encodingStyle");
// The qualified forms spell out PrefixText, then ':', then the local name, so a change to
// PrefixText or to a local name must be repeated here; for example, "SOAP-ENV" and "Body" give
// "SOAP-ENV:Body".
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t EnvelopeQText("SOAP-ENV:Envelope");
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t HeaderQText("SOAP-ENV:Header");
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t BodyQText("SOAP-ENV:Body");
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t FaultQText("SOAP-ENV:Fault");
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t EncodingStyleAttributeQText("SOAP-ENV:encodingStyle");
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t EncodingStyleAttributeValueText(
    "http://schemas.xmlsoap.org/soap/encoding/");
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t EmptyStringText("");
// Each prefix is followed by the URI it goes with: "xs" with XML Schema, and "xsi" with XML Schema
// instance.
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t XMLPrefixText("xs");
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t XMLUriText("http://www.w3.org/2001/XMLSchema");
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t XMLInstancePrefixText("xsi");
KANUV_SOAP_CONSTANT const KaPaxArray::UTF16CharArray_t XMLInstanceUriText("http://www.w3.org/2001/XMLSchema-instance");

}  // namespace

// An accessor without Q gives the local form and its Q twin gives the qualified one: Envelope()
// gives "Envelope" and EnvelopeQ() gives "SOAP-ENV:Envelope".
const unsigned short* SOAPNamespace::Prefix() { return PrefixText.GetData(); }
const unsigned short* SOAPNamespace::Uri() { return UriText.GetData(); }
const unsigned short* SOAPNamespace::Envelope() { return EnvelopeText.GetData(); }
const unsigned short* SOAPNamespace::Header() { return HeaderText.GetData(); }
const unsigned short* SOAPNamespace::Body() { return BodyText.GetData(); }
const unsigned short* SOAPNamespace::Fault() { return FaultText.GetData(); }
const unsigned short* SOAPNamespace::EncodingStyleAttribute() { return EncodingStyleAttributeText.GetData(); }
const unsigned short* SOAPNamespace::EnvelopeQ() { return EnvelopeQText.GetData(); }
const unsigned short* SOAPNamespace::HeaderQ() { return HeaderQText.GetData(); }
const unsigned short* SOAPNamespace::BodyQ() { return BodyQText.GetData(); }
const unsigned short* SOAPNamespace::FaultQ() { return FaultQText.GetData(); }
const unsigned short* SOAPNamespace::EncodingStyleAttributeQ() { return EncodingStyleAttributeQText.GetData(); }
const unsigned short* SOAPNamespace::EncodingStyleAttributeValue() { return EncodingStyleAttributeValueText.GetData(); }
const unsigned short* SOAPNamespace::EmptyString() { return EmptyStringText.GetData(); }
const unsigned short* SOAPNamespace::XMLPrefix() { return XMLPrefixText.GetData(); }
const unsigned short* SOAPNamespace::XMLUri() { return XMLUriText.GetData(); }
const unsigned short* SOAPNamespace::XMLInstancePrefix() { return XMLInstancePrefixText.GetData(); }
const unsigned short* SOAPNamespace::XMLInstanceUri() { return XMLInstanceUriText.GetData(); }

}  // namespace KaNuvSoap
