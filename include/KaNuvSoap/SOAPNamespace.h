// The SOAP 1.1 and XML Schema names that every SOAP document of the library is written
// and read with, spelled once as process-wide UTF-16 constants.
#pragma once

namespace KaNuvSoap {

class SOAPNamespace {
public:
    SOAPNamespace() = delete;

    // Each returns a zero-terminated UTF-16 text that the caller neither frees nor
    // changes: the same pointer on every call, valid as long as the library is loaded.
    static const unsigned short* Prefix();
    static const unsigned short* Uri();
    static const unsigned short* Envelope();
    static const unsigned short* Header();
    static const unsigned short* Body();
    static const unsigned short* Fault();
    static const unsigned short* EncodingStyleAttribute();
    static const unsigned short* EnvelopeQ();
    static const unsigned short* HeaderQ();
    static const unsigned short* BodyQ();
    static const unsigned short* FaultQ();
    static const unsigned short* EncodingStyleAttributeQ();
    static const unsigned short* EncodingStyleAttributeValue();
    // Never null: a single zero code unit.
    static const unsigned short* EmptyString();
    static const unsigned short* XMLPrefix();
    static const unsigned short* XMLUri();
    static const unsigned short* XMLInstancePrefix();
    static const unsigned short* XMLInstanceUri();
};

}  // namespace KaNuvSoap
