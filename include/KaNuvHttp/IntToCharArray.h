// Decimal text of an int, for header values and the like (port numbers, counts).
#pragma once
#include "KaPaxArray/CharArray_t.h"

namespace KaNuvHttp {

// "%d": a leading minus sign for negative numbers, no padding.
KaPaxArray::CharArray_t IntToCharArray(int value);

}  // namespace KaNuvHttp
