/*
 * Gives the request-line text for each HTTP method enumerator, with an empty string in row 0.
 */
#include "KaNuvHttp/HttpMethod.h"
#include <array>

namespace KaNuvHttp {

namespace {

constexpr std::array<const char*, HttpMethod::RowCount> Names = {
    "", "OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "CONNECT",
};

}  // namespace

// The enum indexes Names unchecked, so it must lie within RowCount.
const char* HttpMethodTable::RowText(E e) { return Names[static_cast<size_t>(e)]; }

}  // namespace KaNuvHttp
