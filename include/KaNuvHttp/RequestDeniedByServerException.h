// The server answered with a final status that refuses the request.
#pragma once
#include "KaNuvHttp/HttpException.h"

namespace KaNuvHttp {

class RequestDeniedByServerException : public HttpException {
public:
    explicit RequestDeniedByServerException(const KaPaxMsg::Message_t& message);
    explicit RequestDeniedByServerException(const KaPaxMsg::MessageList_t& messages);
    RequestDeniedByServerException(const RequestDeniedByServerException&) = default;
    RequestDeniedByServerException& operator=(const RequestDeniedByServerException&) = default;
    ~RequestDeniedByServerException() override;

    const char* GetClassName() const noexcept override;
};

}  // namespace KaNuvHttp
