#include "KaNuvHttp/HttpMethod.h"
#include <array>

namespace KaNuvHttp {

namespace {

constexpr std::array<const char*, HttpMethod::RowCount> Names = {
    "", "OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "CONNECT",
};

}  // namespace

// A row number outside the table reads as row 0, so that no cast of a stray int reads past it.
const char* HttpMethodTable::RowText(E e) { return e >= 0 && e < RowCount ? Names[static_cast<size_t>(e)] : Names[0]; }

}  // namespace KaNuvHttp
