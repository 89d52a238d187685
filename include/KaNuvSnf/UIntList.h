// Request IDs handed out by the stores, in a list with a cursor (see CursorList).
#pragma once
#include "KaNuvSnf/CursorList.h"

namespace KaNuvSnf {

inline constexpr char UIntListGetCurrentName[] = "UIntList::GetCurrent(void)";

class UIntList : public CursorList<unsigned int, UIntListGetCurrentName> {};

}  // namespace KaNuvSnf
