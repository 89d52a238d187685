// The server's certificate identity is not one of the request's target IDs.
#pragma once
#include "KaNuvHttp/AuthenticationException.h"

namespace KaNuvHttp {

class TargetIDFailureException : public AuthenticationException {
public:
    explicit TargetIDFailureException(const KaPaxMsg::Message_t& message);
    explicit TargetIDFailureException(const KaPaxMsg::MessageList_t& messages);
    TargetIDFailureException(const TargetIDFailureException&) = default;
    TargetIDFailureException& operator=(const TargetIDFailureException&) = default;
    ~TargetIDFailureException() override;

    const char* GetClassName() const noexcept override;
};

}  // namespace KaNuvHttp
