// Status of an HTTP response: a row of the library's status table with its
// reason phrase, or row 0 with the code kept as text.
#pragma once
#include <cstdint>
#include "KaNuvHttp/HttpTableValue.h"

namespace KaNuvHttp {

// The status table. Only an exact three-digit code of the table finds its row:
// the codes have no letters, so matching them without regard to case is matching
// them exactly; codes outside the table order without regard to case.
struct HttpStatusTable {
    // Row numbers of the status table (there is no row for 306); callers compare against them.
    enum E : std::int32_t {
        Unknown = 0,
        Continue = 1,
        SwitchingProtocols = 2,
        OK = 3,
        Created = 4,
        Accepted = 5,
        NonAuthoritativeInformation = 6,
        NoContent = 7,
        ResetContent = 8,
        PartialContent = 9,
        MultipleChoices = 10,
        MovedPermanently = 11,
        Found = 12,
        SeeOther = 13,
        NotModified = 14,
        UseProxy = 15,
        TemporaryRedirect = 16,
        BadRequest = 17,
        Unauthorized = 18,
        PaymentRequired = 19,
        Forbidden = 20,
        NotFound = 21,
        MethodNotAllowed = 22,
        NotAcceptable = 23,
        ProxyAuthenticationRequired = 24,
        RequestTimeOut = 25,
        Conflict = 26,
        Gone = 27,
        LengthRequired = 28,
        PreconditionFailed = 29,
        RequestEntityTooLarge = 30,
        RequestURITooLarge = 31,
        UnsupportedMediaType = 32,
        RequestedRangeNotSatisfiable = 33,
        ExpectationFailed = 34,
        InternalServerError = 35,
        NotImplemented = 36,
        BadGateway = 37,
        ServiceUnavailable = 38,
        GatewayTimeOut = 39,
        HttpVersionNotSupported = 40,
    };
    static constexpr int RowCount = 41;
    static constexpr bool TextsIgnoreCase = true;
    static const char* RowText(E e);
};

class HttpStatus : public HttpTableValue<HttpStatus, HttpStatusTable> {
public:
    using HttpTableValue::HttpTableValue;
    using HttpTableValue::operator=;

    const char* GetCode() const { return Text(); }
    // The reason phrase of the row; "" for row 0.
    const char* GetMsg() const;
};

}  // namespace KaNuvHttp
