// A redirect answer could not be followed.
#pragma once
#include "KaNuvHttp/RequestDeniedByServerException.h"

namespace KaNuvHttp {

class RedirectFailureException : public RequestDeniedByServerException {
public:
    explicit RedirectFailureException(const KaPaxMsg::Message_t& message);
    explicit RedirectFailureException(const KaPaxMsg::MessageList_t& messages);
    RedirectFailureException(const RedirectFailureException&) = default;
    RedirectFailureException& operator=(const RedirectFailureException&) = default;
    ~RedirectFailureException() override;

    const char* GetClassName() const noexcept override;
};

}  // namespace KaNuvHttp
