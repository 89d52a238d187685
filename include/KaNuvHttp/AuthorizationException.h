// The server refused the request for want of authorization (401, 403).
#pragma once
#include "KaNuvHttp/RequestDeniedByServerException.h"

namespace KaNuvHttp {

class AuthorizationException : public RequestDeniedByServerException {
public:
    explicit AuthorizationException(const KaPaxMsg::Message_t& message);
    explicit AuthorizationException(const KaPaxMsg::MessageList_t& messages);
    AuthorizationException(const AuthorizationException&) = default;
    AuthorizationException& operator=(const AuthorizationException&) = default;
    ~AuthorizationException() override;

    const char* GetClassName() const noexcept override;
};

}  // namespace KaNuvHttp
