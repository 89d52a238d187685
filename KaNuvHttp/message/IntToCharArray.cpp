/*
 * Formats an int as decimal text; 16 chars hold any 32-bit value, e.g. "-2147483648" takes 11.
 */
#include "KaNuvHttp/IntToCharArray.h"
#include <charconv>

namespace KaNuvHttp {

KaPaxArray::CharArray_t IntToCharArray(int value) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return KaPaxArray::CharArray_t(buf, static_cast<int>(r.ptr - buf));
}

}  // namespace KaNuvHttp
