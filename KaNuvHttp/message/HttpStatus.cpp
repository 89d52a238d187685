#include "KaNuvHttp/HttpStatus.h"
#include <array>

namespace KaNuvHttp {

namespace HttpStatus_LNS {

struct Row {
    const char* code;
    const char* reason;
};

}  // namespace HttpStatus_LNS

using namespace HttpStatus_LNS;

namespace {

// The reason phrases are sent on the wire as they stand here, spelling included.
constexpr std::array<Row, HttpStatus::RowCount> Rows = {{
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

// A row number outside the table reads as row 0, so that no cast of a stray int reads past it.
const Row& RowOf(HttpStatusTable::E e) {
    return e >= 0 && e < HttpStatusTable::RowCount ? Rows[static_cast<size_t>(e)] : Rows[0];
}

}  // namespace

const char* HttpStatusTable::RowText(E e) { return RowOf(e).code; }

const char* HttpStatus::GetMsg() const { return RowOf(*this).reason; }

}  // namespace KaNuvHttp
