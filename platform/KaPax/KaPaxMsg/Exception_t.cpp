/*
 * Builds the what() text on first call from the class name and the message list formatted with
 * FormatId, caching it; if building throws, a fixed text is returned instead.
 */
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxMsg {

const char* Exception_t::what() const noexcept {
    try {
        if (what_.empty()) what_ = std::string(GetClassName()) + ": " + list_.Format(FormatId).Std();
        return what_.c_str();
    } catch (...) {
        return "KaPaxMsg::Exception_t";
    }
}

}  // namespace KaPaxMsg
