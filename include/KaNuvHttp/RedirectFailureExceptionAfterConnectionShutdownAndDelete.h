// RedirectFailureException, thrown after the connection concerned was shut down and
// deleted, so that the catcher leaves that connection alone.
#pragma once
#include "KaNuvHttp/RedirectFailureException.h"

namespace KaNuvHttp {

class RedirectFailureExceptionAfterConnectionShutdownAndDelete : public RedirectFailureException {
public:
    explicit RedirectFailureExceptionAfterConnectionShutdownAndDelete(const KaPaxMsg::Message_t& message);
    explicit RedirectFailureExceptionAfterConnectionShutdownAndDelete(const KaPaxMsg::MessageList_t& messages);
    RedirectFailureExceptionAfterConnectionShutdownAndDelete(
        const RedirectFailureExceptionAfterConnectionShutdownAndDelete&) = default;
    RedirectFailureExceptionAfterConnectionShutdownAndDelete& operator=(
        const RedirectFailureExceptionAfterConnectionShutdownAndDelete&) = default;
    ~RedirectFailureExceptionAfterConnectionShutdownAndDelete() override;

    const char* GetClassName() const noexcept override;
};

}  // namespace KaNuvHttp
