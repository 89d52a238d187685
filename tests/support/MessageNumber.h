// The catalog number of the first message an exception carries, -1 when it carries none.
#pragma once
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvTest {

inline int MessageNumber(const KaPaxMsg::Exception_t& e) {
    return e.GetMessageList().IsEmpty() ? -1 : e.GetMessageList().Get(0).GetNumber();
}

}  // namespace KaNuvTest
