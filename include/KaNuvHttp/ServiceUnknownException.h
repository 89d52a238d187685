// The requested service is not known where the request was sent.
#pragma once
#include "KaNuvHttp/RequestDeniedByServerException.h"

namespace KaNuvHttp {

class ServiceUnknownException : public RequestDeniedByServerException {
public:
    explicit ServiceUnknownException(const KaPaxMsg::Message_t& message);
    explicit ServiceUnknownException(const KaPaxMsg::MessageList_t& messages);
    ServiceUnknownException(const ServiceUnknownException&) = default;
    ServiceUnknownException& operator=(const ServiceUnknownException&) = default;
    ~ServiceUnknownException() override;

    const char* GetClassName() const noexcept override;
};

}  // namespace KaNuvHttp
