// Name of an HTTP header field: a row of the library's table of known names,
// or row 0 with the name kept as text. Known names match whatever their case.
#pragma once
#include <cstdint>
#include "KaNuvHttp/HttpTableValue.h"

namespace KaNuvHttp {

// The header-name table; names match and order without regard to ASCII case.
struct HttpHeaderKeyTable {
    // Row numbers of the header-name table; callers compare against them.
    enum E : std::int32_t {
        Unknown = 0,
        Accept = 1,
        AcceptCharset = 2,
        AcceptEncoding = 3,
        AcceptLanguage = 4,
        AcceptRanges = 5,
        Age = 6,
        Allow = 7,
        Authorization = 8,
        CacheControl = 9,
        Connection = 10,
        ContentEncoding = 11,
        ContentLanguage = 12,
        ContentLength = 13,
        ContentLocation = 14,
        ContentMD5 = 15,
        ContentRange = 16,
        ContentType = 17,
        Date = 18,
        ETag = 19,
        Expect = 20,
        Expires = 21,
        From = 22,
        Host = 23,
        IfMatch = 24,
        IfModifiedSince = 25,
        IfNoneMatch = 26,
        IfRange = 27,
        IfUnmodifiedSince = 28,
        LastModified = 29,
        Location = 30,
        MaxForwards = 31,
        Pragma = 32,
        ProxyAuthenticate = 33,
        ProxyAuthorization = 34,
        Range = 35,
        Referer = 36,
        RetryAfter = 37,
        Server = 38,
        TE = 39,
        Trailer = 40,
        TransferEncoding = 41,
        Upgrade = 42,
        UserAgent = 43,
        Vary = 44,
        Via = 45,
        WWWAuthenticate = 46,
        Warning = 47,
    };
    static constexpr int RowCount = 48;
    static constexpr bool TextsIgnoreCase = true;
    static const char* RowText(E e);
};

class HttpHeaderKey : public HttpTableValue<HttpHeaderKey, HttpHeaderKeyTable> {
public:
    using HttpTableValue::HttpTableValue;
    using HttpTableValue::operator=;

    const char* GetName() const { return Text(); }
    // Whether the field may carry several comma-separated values; true for every
    // name outside the table.
    bool IsMultipleKey() const;
};

}  // namespace KaNuvHttp
