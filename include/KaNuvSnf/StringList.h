// Target texts and target IDs of a store-and-forward request, in a list with a cursor (see CursorList).
#pragma once
#include "KaNuvSnf/CursorList.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSnf {

inline constexpr char StringListGetCurrentName[] = "StringList::GetCurrent(void)";

class StringList : public CursorList<KaPaxStr::String_t, StringListGetCurrentName> {};

}  // namespace KaNuvSnf
