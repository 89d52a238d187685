// HttpException, thrown after the connection concerned was shut down and
// deleted, so that the catcher leaves that connection alone.
#pragma once
#include "KaNuvHttp/HttpException.h"

namespace KaNuvHttp {

class HttpExceptionAfterConnectionShutdownAndDelete : public HttpException {
public:
    explicit HttpExceptionAfterConnectionShutdownAndDelete(const KaPaxMsg::Message_t& message);
    explicit HttpExceptionAfterConnectionShutdownAndDelete(const KaPaxMsg::MessageList_t& messages);
    HttpExceptionAfterConnectionShutdownAndDelete(const HttpExceptionAfterConnectionShutdownAndDelete&) = default;
    HttpExceptionAfterConnectionShutdownAndDelete& operator=(const HttpExceptionAfterConnectionShutdownAndDelete&) =
        default;
    ~HttpExceptionAfterConnectionShutdownAndDelete() override;

    const char* GetClassName() const noexcept override;
};

}  // namespace KaNuvHttp
