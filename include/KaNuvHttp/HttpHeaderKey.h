// Name of an HTTP header field: a row of the library's table of known names,
// or row 0 with the name kept as text. Known names match whatever their case.
#pragma once
#include <cstdint>
#include "KaPaxArray/CharArray_t.h"

namespace KaNuvHttp {

class HttpHeaderKey {
public:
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

    HttpHeaderKey() = default;
    HttpHeaderKey(E e);
    // The name is kept as passed; the row is found without regard to ASCII case.
    HttpHeaderKey(const char* name);
    HttpHeaderKey(const HttpHeaderKey&) = default;
    HttpHeaderKey& operator=(const HttpHeaderKey&) = default;
    ~HttpHeaderKey() = default;

    HttpHeaderKey& operator=(E e);
    HttpHeaderKey& operator=(const char* name);

    bool operator<(const E& e) const { return e_ < e; }
    bool operator>(const E& e) const { return e_ > e; }
    bool operator==(const E& e) const { return e_ == e; }
    bool operator!=(const E& e) const { return e_ != e; }
    bool operator<=(const E& e) const { return e_ <= e; }
    bool operator>=(const E& e) const { return e_ >= e; }
    bool operator<(const HttpHeaderKey& o) const { return Compare(o) < 0; }
    bool operator>(const HttpHeaderKey& o) const { return Compare(o) > 0; }
    bool operator==(const HttpHeaderKey& o) const { return Compare(o) == 0; }
    bool operator!=(const HttpHeaderKey& o) const { return Compare(o) != 0; }
    bool operator<=(const HttpHeaderKey& o) const { return Compare(o) <= 0; }
    bool operator>=(const HttpHeaderKey& o) const { return Compare(o) >= 0; }

    operator E() const { return e_; }
    const char* GetName() const { return name_.c_str(); }
    // Whether the field may carry several comma-separated values; true for every
    // name outside the table.
    bool IsMultipleKey() const;

    // The row of a name (ASCII case ignored), 0 when the table does not know it.
    static E Lookup(const char* name);

private:
    int Compare(const HttpHeaderKey& o) const;

    E e_ = Unknown;
    KaPaxArray::CharArray_t name_;
};

} // namespace KaNuvHttp
