// Queue keys of the delivery queues, in a list with a cursor (see CursorList).
#pragma once
#include "KaNuvSnf/CursorList.h"
#include "KaPaxArray/CharArray_t.h"

namespace KaNuvSnf {

inline constexpr char CharArrayListGetCurrentName[] = "CharArrayList::GetCurrent(void)";

class CharArrayList : public CursorList<KaPaxArray::CharArray_t, CharArrayListGetCurrentName> {};

}  // namespace KaNuvSnf
