/*
 * Authorization failure reported by the server: a RequestDeniedByServerException built from one
 * message or a message list that reports its own class name.
 */
#include "KaNuvHttp/AuthorizationException.h"

namespace KaNuvHttp {

AuthorizationException::AuthorizationException(const KaPaxMsg::Message_t& message)
    : RequestDeniedByServerException(message) {}

AuthorizationException::AuthorizationException(const KaPaxMsg::MessageList_t& messages)
    : RequestDeniedByServerException(messages) {}

AuthorizationException::~AuthorizationException() = default;

const char* AuthorizationException::GetClassName() const noexcept { return "AuthorizationException"; }

}  // namespace KaNuvHttp
