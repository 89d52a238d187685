/*
 * Exception derived from RequestDeniedByServerException that adds no state: the two constructors
 * forward a single message or a message list to that base, and GetClassName returns the type's
 * full name.
 */
#include "KaNuvHttp/RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete.h"

namespace KaNuvHttp {

RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete::
    RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete(const KaPaxMsg::Message_t& message)
    : RequestDeniedByServerException(message) {}

RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete::
    RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete(const KaPaxMsg::MessageList_t& messages)
    : RequestDeniedByServerException(messages) {}

RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete::
    ~RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete() = default;

// Returns a string literal, which stays valid for the whole run of the program, so callers may
// keep the pointer.
const char* RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete::GetClassName() const noexcept {
    return "RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete";
}

}  // namespace KaNuvHttp
