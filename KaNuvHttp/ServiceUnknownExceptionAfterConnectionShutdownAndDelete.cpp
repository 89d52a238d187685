/*
 * Exception derived from ServiceUnknownException that adds no state: the two constructors forward
 * a single message or a message list to that base, and GetClassName returns the type's full name.
 */
#include "KaNuvHttp/ServiceUnknownExceptionAfterConnectionShutdownAndDelete.h"

namespace KaNuvHttp {

ServiceUnknownExceptionAfterConnectionShutdownAndDelete::ServiceUnknownExceptionAfterConnectionShutdownAndDelete(
    const KaPaxMsg::Message_t& message)
    : ServiceUnknownException(message) {}

ServiceUnknownExceptionAfterConnectionShutdownAndDelete::ServiceUnknownExceptionAfterConnectionShutdownAndDelete(
    const KaPaxMsg::MessageList_t& messages)
    : ServiceUnknownException(messages) {}

ServiceUnknownExceptionAfterConnectionShutdownAndDelete::~ServiceUnknownExceptionAfterConnectionShutdownAndDelete() =
    default;

// Returns a string literal, which stays valid for the whole run of the program.
const char* ServiceUnknownExceptionAfterConnectionShutdownAndDelete::GetClassName() const noexcept {
    return "ServiceUnknownExceptionAfterConnectionShutdownAndDelete";
}

}  // namespace KaNuvHttp
