/*
 * Exception derived from HttpException that adds no state: both constructors forward a single
 * message or message list, and GetClassName returns the type's own name.
 */
#include "KaNuvHttp/RequestDeniedByServerException.h"

namespace KaNuvHttp {

RequestDeniedByServerException::RequestDeniedByServerException(const KaPaxMsg::Message_t& message)
    : HttpException(message) {}

RequestDeniedByServerException::RequestDeniedByServerException(const KaPaxMsg::MessageList_t& messages)
    : HttpException(messages) {}

RequestDeniedByServerException::~RequestDeniedByServerException() = default;

const char* RequestDeniedByServerException::GetClassName() const noexcept { return "RequestDeniedByServerException"; }

}  // namespace KaNuvHttp
