/*
 * Exception derived from KaPaxMsg::RuntimeException_t that adds no state: the two constructors
 * forward a single message or a message list to the base, and GetClassName returns the type's full
 * name.
 */
#include "KaNuvHttp/RuntimeExceptionAfterConnectionShutdownAndDelete.h"

namespace KaNuvHttp {

RuntimeExceptionAfterConnectionShutdownAndDelete::RuntimeExceptionAfterConnectionShutdownAndDelete(
    const KaPaxMsg::Message_t& message)
    : KaPaxMsg::RuntimeException_t(message) {}

RuntimeExceptionAfterConnectionShutdownAndDelete::RuntimeExceptionAfterConnectionShutdownAndDelete(
    const KaPaxMsg::MessageList_t& messages)
    : KaPaxMsg::RuntimeException_t(messages) {}

RuntimeExceptionAfterConnectionShutdownAndDelete::~RuntimeExceptionAfterConnectionShutdownAndDelete() = default;

// Returns a string literal, which stays valid for the whole run of the program.
const char* RuntimeExceptionAfterConnectionShutdownAndDelete::GetClassName() const noexcept {
    return "RuntimeExceptionAfterConnectionShutdownAndDelete";
}

}  // namespace KaNuvHttp
