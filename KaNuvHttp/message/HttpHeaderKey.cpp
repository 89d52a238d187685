#include "KaNuvHttp/HttpHeaderKey.h"
#include <array>

namespace KaNuvHttp {

namespace HttpHeaderKey_LNS {

struct Row {
    const char* name;
    bool multiple;
};

}  // namespace HttpHeaderKey_LNS

using namespace HttpHeaderKey_LNS;

namespace {

// Row 0 is flagged multiple so that every unknown name may be repeated.
constexpr std::array<Row, HttpHeaderKey::RowCount> Rows = {{
    {"", true},
    {"Accept", true},
    {"Accept-Charset", true},
    {"Accept-Encoding", true},
    {"Accept-Language", true},
    {"Accept-Ranges", true},
    {"Age", false},
    {"Allow", true},
    {"Authorization", true},
    {"Cache-Control", true},
    {"Connection", true},
    {"Content-Encoding", true},
    {"Content-Language", true},
    {"Content-Length", false},
    {"Content-Location", false},
    {"Content-MD5", false},
    {"Content-Range", false},
    {"Content-Type", false},
    {"Date", false},
    {"ETag", false},
    {"Expect", true},
    {"Expires", false},
    {"From", false},
    {"Host", false},
    {"If-Match", true},
    {"If-Modified-Since", false},
    {"If-None-Match", true},
    {"If-Range", false},
    {"If-Unmodified-Since", false},
    {"Last-Modified", false},
    {"Location", false},
    {"Max-Forwards", false},
    {"Pragma", true},
    {"Proxy-Authenticate", true},
    {"Proxy-Authorization", false},
    {"Range", true},
    {"Referer", false},
    {"Retry-After", false},
    {"Server", false},
    {"TE", true},
    {"Trailer", true},
    {"Transfer-Encoding", true},
    {"Upgrade", true},
    {"User-Agent", false},
    {"Vary", true},
    {"Via", true},
    {"WWW-Authenticate", true},
    {"Warning", true},
}};

// A row number outside the table reads as row 0, so that no cast of a stray int reads past it.
const Row& RowOf(HttpHeaderKeyTable::E e) {
    return e >= 0 && e < HttpHeaderKeyTable::RowCount ? Rows[static_cast<size_t>(e)] : Rows[0];
}

}  // namespace

const char* HttpHeaderKeyTable::RowText(E e) { return RowOf(e).name; }

bool HttpHeaderKey::IsMultipleKey() const { return RowOf(*this).multiple; }

}  // namespace KaNuvHttp
