/*
 * Defines an I/O exception type for HTTP failures, built from one message or a list, that reports
 * "HttpException" as its class name.
 */
#include "KaNuvHttp/HttpException.h"

namespace KaNuvHttp {

HttpException::HttpException(const KaPaxMsg::Message_t& message) : KaPaxIo::IOException_t(message) {}

HttpException::HttpException(const KaPaxMsg::MessageList_t& messages) : KaPaxIo::IOException_t(messages) {}

HttpException::~HttpException() = default;

const char* HttpException::GetClassName() const noexcept { return "HttpException"; }

}  // namespace KaNuvHttp
