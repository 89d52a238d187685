// Status of a message reply: a row of the HTTP status table, or row 0 with the
// text the status was built from.
#pragma once
#include <cstdint>
#include "KaNuvHttp/HttpStatus.h"
#include "KaPaxArray/CharArray_t.h"

namespace KaNuvMsg {

class MsgStatus {
public:
    using Row = KaNuvHttp::HttpStatusTable;
    // The rows of the HTTP status table under the names messages give them, so that a message
    // status and an HTTP status convert by their row.
    enum Type : std::int32_t {
        Unlisted = Row::Unknown,
        Continue = Row::Continue,
        SwitchingProtocols = Row::SwitchingProtocols,
        Ok = Row::OK,
        Created = Row::Created,
        Accepted = Row::Accepted,
        NonAuthoritativeInformation = Row::NonAuthoritativeInformation,
        NoContent = Row::NoContent,
        ResetContent = Row::ResetContent,
        PartialContent = Row::PartialContent,
        MultipleChoices = Row::MultipleChoices,
        MovedPermanently = Row::MovedPermanently,
        Found = Row::Found,
        SeeOther = Row::SeeOther,
        NotModified = Row::NotModified,
        UseProxy = Row::UseProxy,
        TemporaryRedirect = Row::TemporaryRedirect,
        BadRequest = Row::BadRequest,
        Unauthorized = Row::Unauthorized,
        PaymentRequired = Row::PaymentRequired,
        Forbidden = Row::Forbidden,
        NotFound = Row::NotFound,
        MethodNotAllowed = Row::MethodNotAllowed,
        NotAcceptable = Row::NotAcceptable,
        ProxyAuthenticationRequired = Row::ProxyAuthenticationRequired,
        RequestTimeOut = Row::RequestTimeOut,
        Conflict = Row::Conflict,
        Gone = Row::Gone,
        LengthRequired = Row::LengthRequired,
        PreconditionFailed = Row::PreconditionFailed,
        RequestEntityTooLarge = Row::RequestEntityTooLarge,
        RequestUriTooLarge = Row::RequestURITooLarge,
        UnsupportedMediaType = Row::UnsupportedMediaType,
        RequestedRangeNotSatisfiable = Row::RequestedRangeNotSatisfiable,
        ExpectationFailed = Row::ExpectationFailed,
        InternalServerError = Row::InternalServerError,
        NotImplemented = Row::NotImplemented,
        BadGateway = Row::BadGateway,
        ServiceUnavailable = Row::ServiceUnavailable,
        GatewayTimeOut = Row::GatewayTimeOut,
        HttpVersionNotSupported = Row::HttpVersionNotSupported,
    };

    MsgStatus() = default;
    // The row's code. A value outside the table reads as row 0 with an empty code.
    MsgStatus(Type t);
    // The row whose code is exactly `code` (0 for any other text, null read as ""); the text is kept as passed.
    MsgStatus(const char* code);

    MsgStatus& operator=(Type t);
    MsgStatus& operator=(const char* code);

    // Against a row number only the rows count.
    bool operator<(Type t) const { return type_ < t; }
    bool operator>(Type t) const { return type_ > t; }
    bool operator==(Type t) const { return type_ == t; }
    bool operator!=(Type t) const { return type_ != t; }
    bool operator<=(Type t) const { return type_ <= t; }
    bool operator>=(Type t) const { return type_ >= t; }
    // Two statuses compare by row; two of row 0 by their texts without regard to case.
    bool operator<(const MsgStatus& o) const { return Compare(o) < 0; }
    bool operator>(const MsgStatus& o) const { return Compare(o) > 0; }
    bool operator==(const MsgStatus& o) const { return Compare(o) == 0; }
    bool operator!=(const MsgStatus& o) const { return Compare(o) != 0; }
    bool operator<=(const MsgStatus& o) const { return Compare(o) <= 0; }
    bool operator>=(const MsgStatus& o) const { return Compare(o) >= 0; }

    operator Type() const { return type_; }

    // The stored code text; valid until the status is assigned again or destroyed.
    const char* GetCode() const { return code_.c_str(); }
    // The row's reason phrase (the table's own text); for row 0 the stored text.
    const char* GetMsg() const;

    // The row of a code text: an exact, case-sensitive match of one of the table's codes, else 0.
    static Type Lookup(const char* code);

private:
    int Compare(const MsgStatus& o) const;

    Type type_ = Unlisted;
    KaPaxArray::CharArray_t code_;
};

}  // namespace KaNuvMsg
