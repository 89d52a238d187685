/*
 * Connection-failure exception with no state of its own: both constructors pass a single message
 * or a message list straight to KaPaxNet::ConnectException_t, and GetClassName returns the type's
 * own name.
 */
#include "KaNuvHttp/NUVCBUnavailableException.h"

namespace KaNuvHttp {

NUVCBUnavailableException::NUVCBUnavailableException(const KaPaxMsg::Message_t& message)
    : KaPaxNet::ConnectException_t(message) {}

NUVCBUnavailableException::NUVCBUnavailableException(const KaPaxMsg::MessageList_t& messages)
    : KaPaxNet::ConnectException_t(messages) {}

NUVCBUnavailableException::~NUVCBUnavailableException() = default;

const char* NUVCBUnavailableException::GetClassName() const noexcept { return "NUVCBUnavailableException"; }

}  // namespace KaNuvHttp
