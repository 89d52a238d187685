/*
 * Exception derived from KaPaxIo::InterruptedIOException_t that adds no state: the two
 * constructors forward a single message or a message list to the base, and GetClassName returns
 * the type's own name.
 */
#include "KaNuvHttp/ProxyTimeOutExceptionAfterConnectionShutdownAndDelete.h"

namespace KaNuvHttp {

ProxyTimeOutExceptionAfterConnectionShutdownAndDelete::ProxyTimeOutExceptionAfterConnectionShutdownAndDelete(
    const KaPaxMsg::Message_t& message)
    : KaPaxIo::InterruptedIOException_t(message) {}

ProxyTimeOutExceptionAfterConnectionShutdownAndDelete::ProxyTimeOutExceptionAfterConnectionShutdownAndDelete(
    const KaPaxMsg::MessageList_t& messages)
    : KaPaxIo::InterruptedIOException_t(messages) {}

ProxyTimeOutExceptionAfterConnectionShutdownAndDelete::~ProxyTimeOutExceptionAfterConnectionShutdownAndDelete() =
    default;

// Returns a string literal, which stays valid for the whole run of the program.
const char* ProxyTimeOutExceptionAfterConnectionShutdownAndDelete::GetClassName() const noexcept {
    return "ProxyTimeOutExceptionAfterConnectionShutdownAndDelete";
}

}  // namespace KaNuvHttp
