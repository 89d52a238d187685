/*
 * Protocol-error exception: both constructors forward a message or message list to HttpException,
 * and GetClassName returns the type's own name.
 */
#include "KaNuvHttp/ProtocolException.h"

namespace KaNuvHttp {

ProtocolException::ProtocolException(const KaPaxMsg::Message_t& message) : HttpException(message) {}

ProtocolException::ProtocolException(const KaPaxMsg::MessageList_t& messages) : HttpException(messages) {}

ProtocolException::~ProtocolException() = default;

const char* ProtocolException::GetClassName() const noexcept { return "ProtocolException"; }

}  // namespace KaNuvHttp
