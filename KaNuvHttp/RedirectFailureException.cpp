/*
 * Exception derived from RequestDeniedByServerException that adds no state: both constructors
 * forward a message or message list, and GetClassName returns the type's own name.
 */
#include "KaNuvHttp/RedirectFailureException.h"

namespace KaNuvHttp {

RedirectFailureException::RedirectFailureException(const KaPaxMsg::Message_t& message)
    : RequestDeniedByServerException(message) {}

RedirectFailureException::RedirectFailureException(const KaPaxMsg::MessageList_t& messages)
    : RequestDeniedByServerException(messages) {}

RedirectFailureException::~RedirectFailureException() = default;

const char* RedirectFailureException::GetClassName() const noexcept { return "RedirectFailureException"; }

}  // namespace KaNuvHttp
