// One target of a buffered request with its delivery state, as the request status view hands it out.
#pragma once
#include "KaNuvSnf/SnfStatus.h"
#include "KaPaxArray/CharArray_t.h"

namespace KaNuvSnf {

struct TargetStatusInfo {
    KaPaxArray::CharArray_t target;
    SnfStatus status;
};

}  // namespace KaNuvSnf
