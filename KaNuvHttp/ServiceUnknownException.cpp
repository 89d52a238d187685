/*
 * Exception derived from RequestDeniedByServerException that adds no state: both constructors
 * forward a message or message list, and GetClassName returns the type's own name.
 */
#include "KaNuvHttp/ServiceUnknownException.h"

namespace KaNuvHttp {

ServiceUnknownException::ServiceUnknownException(const KaPaxMsg::Message_t& message)
    : RequestDeniedByServerException(message) {}

ServiceUnknownException::ServiceUnknownException(const KaPaxMsg::MessageList_t& messages)
    : RequestDeniedByServerException(messages) {}

ServiceUnknownException::~ServiceUnknownException() = default;

const char* ServiceUnknownException::GetClassName() const noexcept { return "ServiceUnknownException"; }

}  // namespace KaNuvHttp
