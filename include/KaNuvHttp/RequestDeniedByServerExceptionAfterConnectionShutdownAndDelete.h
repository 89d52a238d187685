// RequestDeniedByServerException, thrown after the connection concerned was shut down and
// deleted, so that the catcher leaves that connection alone.
#pragma once
#include "KaNuvHttp/RequestDeniedByServerException.h"

namespace KaNuvHttp {

class RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete : public RequestDeniedByServerException {
public:
    explicit RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete(const KaPaxMsg::Message_t& message);
    explicit RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete(const KaPaxMsg::MessageList_t& messages);
    RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete(
        const RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete&) = default;
    RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete& operator=(
        const RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete&) = default;
    ~RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete() override;

    const char* GetClassName() const noexcept override;
};

}  // namespace KaNuvHttp
