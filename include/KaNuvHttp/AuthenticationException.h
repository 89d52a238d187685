// The peer could not be authenticated.
#pragma once
#include "KaNuvHttp/HttpException.h"

namespace KaNuvHttp {

class AuthenticationException : public HttpException {
public:
    explicit AuthenticationException(const KaPaxMsg::Message_t& message);
    explicit AuthenticationException(const KaPaxMsg::MessageList_t& messages);
    AuthenticationException(const AuthenticationException&) = default;
    AuthenticationException& operator=(const AuthenticationException&) = default;
    ~AuthenticationException() override;

    const char* GetClassName() const noexcept override;
};

}  // namespace KaNuvHttp
