/*
 * Ties a SOAP fault code to its kind and, for the four standard kinds, to a fixed code text and
 * description. A code set by kind takes its text and description from the table. A code given as
 * text keeps that text and takes its kind from the part before the first dot, or UserDefined when
 * that part matches no entry. Equality goes by kind or by the exact code text, and IsCodeType goes
 * by dotted prefix.
 */
#include "KaNuvSoap/SOAPFaultCode.h"
#include <string_view>

namespace KaNuvSoap {

namespace {

struct Standard {
    SOAPFaultCode::Type type;
    const char* code;
    const char* description;
};

// In the order in which a code text is matched against them.
const Standard StandardCodes[] = {
    {SOAPFaultCode::Client, "Client",
     "The client class of errors indicate that the message was incorrectly formed or did not contain the "
     "appropriate information in order to succeed. For example, the message could lack the proper authentication "
     "or payment information. It is an indication that the message should not be resent without change."},
    {SOAPFaultCode::Server, "Server",
     "The server class of errors indicate that the message could not be processed for reasons not directly "
     "attributable to the contents of the message itself but rather to the processing of the message. For "
     "example, processing could include communicating with an upstream processor, which didn't respond. The "
     "message may succeed at a later point in time."},
    {SOAPFaultCode::VersionMismatch, "VersionMismatch",
     "The processing party found an invalid namespace for the SOAP Envelope element."},
    {SOAPFaultCode::MustUnderstand, "MustUnderstand",
     "An immediate child element of the SOAP Header element that was either not understood or not obeyed by the "
     "processing party contained a SOAP mustUnderstand attribute with a value of '1'"},
};

const char UserDefinedCode[] = "UserDefined";

}  // namespace

SOAPFaultCode::SOAPFaultCode() : SOAPFaultCode(UserDefined) {}

SOAPFaultCode::SOAPFaultCode(Type type) { *this = type; }

SOAPFaultCode::SOAPFaultCode(const KaPaxStr::String_t& code, const KaPaxStr::String_t& faultString)
    : type_(UserDefined), code_(code), string_(faultString) {
    // "Client.Authentication" gives base "Client" and type Client, while code_ keeps the whole
    // text. With no dot, find gives npos and the whole text is the base. The match is exact and
    // case-sensitive.
    const std::string_view text = code.Std();
    const std::string_view base = text.substr(0, text.find('.'));
    for (const Standard& s : StandardCodes) {
        if (base == s.code) {
            type_ = s.type;
            break;
        }
    }
}

SOAPFaultCode& SOAPFaultCode::operator=(Type type) {
    type_ = type;
    // A kind not in the table, UserDefined included, gets the code text "UserDefined" and an empty
    // description.
    code_ = UserDefinedCode;
    string_ = "";
    for (const Standard& s : StandardCodes) {
        if (s.type == type) {
            code_ = s.code;
            string_ = s.description;
        }
    }
    return *this;
}

bool SOAPFaultCode::operator==(Type type) const { return type_ == type; }

bool SOAPFaultCode::operator==(const KaPaxStr::String_t& code) const { return code_.Std() == code.Std(); }

bool SOAPFaultCode::operator==(const SOAPFaultCode& other) const { return code_.Std() == other.code_.Std(); }

bool SOAPFaultCode::IsCodeType(Type type) const { return type_ == type; }

bool SOAPFaultCode::IsCodeType(const KaPaxStr::String_t& code) const {
    const std::string_view mine = code_.Std();
    const std::string_view theirs = code.Std();
    // True for the same text, or for a prefix that ends at a dot: for "Client.Auth", "Client"
    // matches but "Cli" does not, since 'e' follows it.
    if (!mine.starts_with(theirs)) return false;
    return mine.size() == theirs.size() || mine[theirs.size()] == '.';
}

bool SOAPFaultCode::IsCodeType(const SOAPFaultCode& code) const { return IsCodeType(code.code_); }

}  // namespace KaNuvSoap
