/*
 * Joins each message's formatted text with "; "; an empty list gives an empty string.
 */
#include "KaPaxMsg/MessageList_t.h"

namespace KaPaxMsg {

KaPaxStr::String_t MessageList_t::Format(int flags) const {
    KaPaxStr::String_t out;
    for (size_t i = 0; i < list_.size(); ++i) {
        if (i) out += "; ";
        out += list_[i].Format(flags);
    }
    return out;
}

}  // namespace KaPaxMsg
