/*
 * Exception derived from RedirectFailureException that adds no state: the two constructors forward
 * a single message or a message list to that base, and GetClassName returns the type's full name.
 */
#include "KaNuvHttp/RedirectFailureExceptionAfterConnectionShutdownAndDelete.h"

namespace KaNuvHttp {

RedirectFailureExceptionAfterConnectionShutdownAndDelete::RedirectFailureExceptionAfterConnectionShutdownAndDelete(
    const KaPaxMsg::Message_t& message)
    : RedirectFailureException(message) {}

RedirectFailureExceptionAfterConnectionShutdownAndDelete::RedirectFailureExceptionAfterConnectionShutdownAndDelete(
    const KaPaxMsg::MessageList_t& messages)
    : RedirectFailureException(messages) {}

RedirectFailureExceptionAfterConnectionShutdownAndDelete::~RedirectFailureExceptionAfterConnectionShutdownAndDelete() =
    default;

// Returns a string literal, which stays valid for the whole run of the program.
const char* RedirectFailureExceptionAfterConnectionShutdownAndDelete::GetClassName() const noexcept {
    return "RedirectFailureExceptionAfterConnectionShutdownAndDelete";
}

}  // namespace KaNuvHttp
