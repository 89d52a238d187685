/*
 * An AuthorizationException subtype with the same one-message and message-list constructors. Only
 * the class name it reports tells it apart, so a catch of AuthorizationException also catches it.
 */
#include "KaNuvHttp/AuthorizationExceptionAfterConnectionShutdownAndDelete.h"

namespace KaNuvHttp {

AuthorizationExceptionAfterConnectionShutdownAndDelete::AuthorizationExceptionAfterConnectionShutdownAndDelete(
    const KaPaxMsg::Message_t& message)
    : AuthorizationException(message) {}

AuthorizationExceptionAfterConnectionShutdownAndDelete::AuthorizationExceptionAfterConnectionShutdownAndDelete(
    const KaPaxMsg::MessageList_t& messages)
    : AuthorizationException(messages) {}

AuthorizationExceptionAfterConnectionShutdownAndDelete::~AuthorizationExceptionAfterConnectionShutdownAndDelete() =
    default;

// Returns a name distinct from the base's, so the subtype can be told apart by name.
const char* AuthorizationExceptionAfterConnectionShutdownAndDelete::GetClassName() const noexcept {
    return "AuthorizationExceptionAfterConnectionShutdownAndDelete";
}

}  // namespace KaNuvHttp
