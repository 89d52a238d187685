// The code of a SOAP 1.1 fault: a base type among the four standard codes, the code text
// as written after the prefix ("Client.InvalidMessage") and the fault string. A value.
#pragma once
#include "KaPaxStr/String_t.h"

namespace KaNuvSoap {

class SOAPFaultCode {
public:
    // Any other value is kept as the base type of a code "UserDefined".
    enum Type : int { UserDefined = 0, VersionMismatch = 1, MustUnderstand = 2, Client = 3, Server = 4 };

    // "UserDefined" with an empty fault string.
    SOAPFaultCode();
    // The standard code text and description of `type`.
    SOAPFaultCode(Type type);
    // Both texts kept as given; the base type is the standard code that the part of
    // `code` before its first '.' names exactly, else UserDefined.
    SOAPFaultCode(const KaPaxStr::String_t& code, const KaPaxStr::String_t& faultString);
    SOAPFaultCode(const SOAPFaultCode&) = default;
    SOAPFaultCode& operator=(const SOAPFaultCode&) = default;
    SOAPFaultCode& operator=(Type type);

    // Base types only.
    bool operator==(Type type) const;
    bool operator!=(Type type) const { return !(*this == type); }
    // Code texts only; types and fault strings play no part.
    bool operator==(const KaPaxStr::String_t& code) const;
    bool operator!=(const KaPaxStr::String_t& code) const { return !(*this == code); }
    bool operator==(const SOAPFaultCode& other) const;
    bool operator!=(const SOAPFaultCode& other) const { return !(*this == other); }

    bool IsCodeType(Type type) const;
    // Whether this code is `code` or one of its dotted refinements: "Client.InvalidMessage"
    // is of the code "Client", "Client" is not of "Client.InvalidMessage", and "ClientX"
    // is not of "Client".
    bool IsCodeType(const KaPaxStr::String_t& code) const;
    bool IsCodeType(const SOAPFaultCode& code) const;

    Type GetBaseType() const { return type_; }
    KaPaxStr::String_t GetCode() const { return code_; }
    KaPaxStr::String_t GetString() const { return string_; }

private:
    Type type_;
    KaPaxStr::String_t code_;
    KaPaxStr::String_t string_;
};

}  // namespace KaNuvSoap
