/*
 * A ConnectionRefusedException_t subtype built from one message or a message list. It behaves as
 * its base and is told apart only by the class name it reports, so a catch of the base also
 * catches it.
 */
#include "KaNuvHttp/ConnectionRefusedExceptionAfterConnectionShutdownAndDelete.h"

namespace KaNuvHttp {

ConnectionRefusedExceptionAfterConnectionShutdownAndDelete::ConnectionRefusedExceptionAfterConnectionShutdownAndDelete(
    const KaPaxMsg::Message_t& message)
    : KaPaxNet::ConnectionRefusedException_t(message) {}

ConnectionRefusedExceptionAfterConnectionShutdownAndDelete::ConnectionRefusedExceptionAfterConnectionShutdownAndDelete(
    const KaPaxMsg::MessageList_t& messages)
    : KaPaxNet::ConnectionRefusedException_t(messages) {}

ConnectionRefusedExceptionAfterConnectionShutdownAndDelete::
    ~ConnectionRefusedExceptionAfterConnectionShutdownAndDelete() = default;

const char* ConnectionRefusedExceptionAfterConnectionShutdownAndDelete::GetClassName() const noexcept {
    return "ConnectionRefusedExceptionAfterConnectionShutdownAndDelete";
}

}  // namespace KaNuvHttp
