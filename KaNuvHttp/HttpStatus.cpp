/*
 * Maps HTTP status codes to enum rows, each holding the code text and the reason phrase sent with
 * it. Lookup matches code text exactly through a map built once. A status built from text keeps
 * the caller's code alongside the looked-up enum, and GetMsg always takes the phrase from the
 * enum's row. Compare orders by enum and compares code text only when both statuses are Unknown.
 */
#include "KaNuvHttp/HttpStatus.h"
#include <array>
#include <map>
#include <string_view>
#include "KaPaxStr/String_t.h"

namespace KaNuvHttp {

namespace HttpStatus_LNS {

// One table row: its index is the enum value, code is the numeric text and reason is the phrase.
struct Row {
    const char* code;
    const char* reason;
};

// The reason phrases are sent on the wire as they stand here, spelling included.
constexpr std::array<Row, HttpStatus::RowCount> kRows = {{
    {"", ""},
    {"100", "Continue"},
    {"101", "Switching Protocols"},
    {"200", "OK"},
    {"201", "Created"},
    {"202", "Accepted"},
    {"203", "Non-Authoritative Information"},
    {"204", "No Content"},
    {"205", "Reset Content"},
    {"206", "Partial Content"},
    {"300", "Multiple Choise"},
    {"301", "Moved Permanently"},
    {"302", "Found"},
    {"303", "See Other"},
    {"304", "Not Modified"},
    {"305", "Use Proxy"},
    {"307", "Temporary Redirect"},
    {"400", "Bad Request"},
    {"401", "Unauthorized"},
    {"402", "Payment Required"},
    {"403", "Forbidden"},
    {"404", "Not Found"},
    {"405", "Method Not Allowed"},
    {"406", "Not Acceptable"},
    {"407", "Proxy Authentication Required"},
    {"408", "Request Time-out"},
    {"409", "Conflict"},
    {"410", "Gone"},
    {"411", "Length Required"},
    {"412", "Precondition Failed"},
    {"413", "Request Entity Too Large"},
    {"414", "Request-URI Too Large"},
    {"415", "Unsupported Media Type"},
    {"416", "Requested Range not satisfiable"},
    {"417", "Expectation Failed"},
    {"500", "Internal Server Error"},
    {"501", "Not Implemented"},
    {"502", "Bad Gateway"},
    {"503", "Service Unavailable"},
    {"504", "Gateway Time-out"},
    {"505", "HTTP Version not supported"},
}};

const std::map<std::string_view, HttpStatus::E>& Map() {
    // Built once on first use; the string_view keys point at the table's literals, which live for
    // the whole program.
    static const std::map<std::string_view, HttpStatus::E> map = [] {
        std::map<std::string_view, HttpStatus::E> m;
        for (int i = 0; i < HttpStatus::RowCount; ++i) {
            const char* c = kRows[static_cast<size_t>(i)].code;
            // The empty row 0 is left out, so no code text resolves to it.
            if (c && *c) m.emplace(c, static_cast<HttpStatus::E>(i));
        }
        return m;
    }();
    return map;
}

} // namespace HttpStatus_LNS

using namespace HttpStatus_LNS;

HttpStatus::E HttpStatus::Lookup(const char* code) {
    if (!code || !*code) return Unknown;
    const auto& m = Map();
    // Matching is exact: "404" finds Not Found, while "418" or " 404" yield Unknown.
    auto it = m.find(std::string_view(code));
    return it == m.end() ? Unknown : it->second;
}

// The enum must be a valid row index, since it indexes kRows unchecked.
HttpStatus::HttpStatus(E e) : e_(e), code_(kRows[static_cast<size_t>(e)].code) {}

// Keeps the caller's text even when it matches no row, so "999" keeps code "999" with the enum
// Unknown.
HttpStatus::HttpStatus(const char* code) : e_(Lookup(code)), code_(code) {}

HttpStatus& HttpStatus::operator=(E e) {
    code_ = KaPaxArray::CharArray_t(kRows[static_cast<size_t>(e)].code);
    e_ = e;
    return *this;
}

HttpStatus& HttpStatus::operator=(const char* code) {
    code_ = KaPaxArray::CharArray_t(code);
    e_ = Lookup(code);
    return *this;
}

// The phrase follows the enum, not the stored code text.
const char* HttpStatus::GetMsg() const { return kRows[static_cast<size_t>(e_)].reason; }

int HttpStatus::Compare(const HttpStatus& o) const {
    // Only two Unknown statuses reach the text comparison; case is ignored there.
    if (e_ != o.e_ || e_ != Unknown) return e_ < o.e_ ? -1 : (e_ > o.e_ ? 1 : 0);
    return KaPaxStr::Compare(code_.c_str(), o.code_.c_str(), true);
}

} // namespace KaNuvHttp
