// A peer broke the HTTP protocol (bad status line or request line).
#pragma once
#include "KaNuvHttp/HttpException.h"

namespace KaNuvHttp {

class ProtocolException : public HttpException {
public:
    explicit ProtocolException(const KaPaxMsg::Message_t& message);
    explicit ProtocolException(const KaPaxMsg::MessageList_t& messages);
    ProtocolException(const ProtocolException&) = default;
    ProtocolException& operator=(const ProtocolException&) = default;
    ~ProtocolException() override;

    const char* GetClassName() const noexcept override;
};

}  // namespace KaNuvHttp
