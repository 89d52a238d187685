/*
 * Defines an exception derived directly from KaPaxIo::IOException_t rather than from
 * HttpException, so a handler for HttpException does not catch it; it takes one message or a list.
 */
#include "KaNuvHttp/IOExceptionAfterConnectionShutdownAndDelete.h"

namespace KaNuvHttp {

IOExceptionAfterConnectionShutdownAndDelete::IOExceptionAfterConnectionShutdownAndDelete(
    const KaPaxMsg::Message_t& message)
    : KaPaxIo::IOException_t(message) {}

IOExceptionAfterConnectionShutdownAndDelete::IOExceptionAfterConnectionShutdownAndDelete(
    const KaPaxMsg::MessageList_t& messages)
    : KaPaxIo::IOException_t(messages) {}

IOExceptionAfterConnectionShutdownAndDelete::~IOExceptionAfterConnectionShutdownAndDelete() = default;

// Reports this type's own name for traces and messages.
const char* IOExceptionAfterConnectionShutdownAndDelete::GetClassName() const noexcept {
    return "IOExceptionAfterConnectionShutdownAndDelete";
}

}  // namespace KaNuvHttp
