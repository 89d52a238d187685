// AuthorizationException, thrown after the connection concerned was shut down and
// deleted, so that the catcher leaves that connection alone.
#pragma once
#include "KaNuvHttp/AuthorizationException.h"

namespace KaNuvHttp {

class AuthorizationExceptionAfterConnectionShutdownAndDelete : public AuthorizationException {
public:
    explicit AuthorizationExceptionAfterConnectionShutdownAndDelete(const KaPaxMsg::Message_t& message);
    explicit AuthorizationExceptionAfterConnectionShutdownAndDelete(const KaPaxMsg::MessageList_t& messages);
    AuthorizationExceptionAfterConnectionShutdownAndDelete(
        const AuthorizationExceptionAfterConnectionShutdownAndDelete&) = default;
    AuthorizationExceptionAfterConnectionShutdownAndDelete& operator=(
        const AuthorizationExceptionAfterConnectionShutdownAndDelete&) = default;
    ~AuthorizationExceptionAfterConnectionShutdownAndDelete() override;

    const char* GetClassName() const noexcept override;
};

}  // namespace KaNuvHttp
