/*
 * An exception for authentication failures that passes its message or message list to
 * HttpException and names itself "AuthenticationException".
 */
#include "KaNuvHttp/AuthenticationException.h"

namespace KaNuvHttp {

AuthenticationException::AuthenticationException(const KaPaxMsg::Message_t& message) : HttpException(message) {}

AuthenticationException::AuthenticationException(const KaPaxMsg::MessageList_t& messages) : HttpException(messages) {}

AuthenticationException::~AuthenticationException() = default;

const char* AuthenticationException::GetClassName() const noexcept { return "AuthenticationException"; }

}  // namespace KaNuvHttp
