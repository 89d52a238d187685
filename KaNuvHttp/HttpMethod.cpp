#include "KaNuvHttp/HttpMethod.h"
#include <array>

namespace KaNuvHttp {

namespace HttpMethod_LNS {

constexpr std::array<const char*, HttpMethod::RowCount> kNames = {
    "", "OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "CONNECT",
};

}  // namespace HttpMethod_LNS

const char* HttpMethodTable::RowText(E e) { return HttpMethod_LNS::kNames[static_cast<size_t>(e)]; }

}  // namespace KaNuvHttp
