/*
 * Exception derived from AuthenticationException that adds no state: both constructors forward a
 * message or message list, and GetClassName returns the type's own name.
 */
#include "KaNuvHttp/TargetIDFailureException.h"

namespace KaNuvHttp {

TargetIDFailureException::TargetIDFailureException(const KaPaxMsg::Message_t& message)
    : AuthenticationException(message) {}

TargetIDFailureException::TargetIDFailureException(const KaPaxMsg::MessageList_t& messages)
    : AuthenticationException(messages) {}

TargetIDFailureException::~TargetIDFailureException() = default;

const char* TargetIDFailureException::GetClassName() const noexcept { return "TargetIDFailureException"; }

}  // namespace KaNuvHttp
