/*
 * An EOFException_t subtype built from one message or a message list. Only the class name it
 * reports tells it apart, so a catch of EOFException_t also catches it.
 */
#include "KaNuvHttp/EOFExceptionAfterConnectionShutdownAndDelete.h"

namespace KaNuvHttp {

EOFExceptionAfterConnectionShutdownAndDelete::EOFExceptionAfterConnectionShutdownAndDelete(
    const KaPaxMsg::Message_t& message)
    : KaPaxIo::EOFException_t(message) {}

EOFExceptionAfterConnectionShutdownAndDelete::EOFExceptionAfterConnectionShutdownAndDelete(
    const KaPaxMsg::MessageList_t& messages)
    : KaPaxIo::EOFException_t(messages) {}

EOFExceptionAfterConnectionShutdownAndDelete::~EOFExceptionAfterConnectionShutdownAndDelete() = default;

const char* EOFExceptionAfterConnectionShutdownAndDelete::GetClassName() const noexcept {
    return "EOFExceptionAfterConnectionShutdownAndDelete";
}

}  // namespace KaNuvHttp
