// Base of the failures that the HTTP layer reports itself.
#pragma once
#include "KaPaxIo/IOException_t.h"

namespace KaNuvHttp {

class HttpException : public KaPaxIo::IOException_t {
public:
    explicit HttpException(const KaPaxMsg::Message_t& message);
    explicit HttpException(const KaPaxMsg::MessageList_t& messages);
    HttpException(const HttpException&) = default;
    HttpException& operator=(const HttpException&) = default;
    ~HttpException() override;

    const char* GetClassName() const noexcept override;
};

}  // namespace KaNuvHttp
