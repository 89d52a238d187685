/*
 * Defines a subclass of HttpException, so any handler for HttpException also catches it; both
 * constructors pass the message or message list to the base unchanged.
 */
#include "KaNuvHttp/HttpExceptionAfterConnectionShutdownAndDelete.h"

namespace KaNuvHttp {

HttpExceptionAfterConnectionShutdownAndDelete::HttpExceptionAfterConnectionShutdownAndDelete(
    const KaPaxMsg::Message_t& message)
    : HttpException(message) {}

HttpExceptionAfterConnectionShutdownAndDelete::HttpExceptionAfterConnectionShutdownAndDelete(
    const KaPaxMsg::MessageList_t& messages)
    : HttpException(messages) {}

HttpExceptionAfterConnectionShutdownAndDelete::~HttpExceptionAfterConnectionShutdownAndDelete() = default;

// Overrides the base name so traces and reports show this type rather than "HttpException".
const char* HttpExceptionAfterConnectionShutdownAndDelete::GetClassName() const noexcept {
    return "HttpExceptionAfterConnectionShutdownAndDelete";
}

}  // namespace KaNuvHttp
