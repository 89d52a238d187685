// A proxy time-out, thrown after the connection concerned was shut down and
// deleted, so that the catcher leaves that connection alone.
#pragma once
#include "KaPaxIo/IOException_t.h"

namespace KaNuvHttp {

class ProxyTimeOutExceptionAfterConnectionShutdownAndDelete : public KaPaxIo::InterruptedIOException_t {
public:
    explicit ProxyTimeOutExceptionAfterConnectionShutdownAndDelete(const KaPaxMsg::Message_t& message);
    explicit ProxyTimeOutExceptionAfterConnectionShutdownAndDelete(const KaPaxMsg::MessageList_t& messages);
    ProxyTimeOutExceptionAfterConnectionShutdownAndDelete(
        const ProxyTimeOutExceptionAfterConnectionShutdownAndDelete&) = default;
    ProxyTimeOutExceptionAfterConnectionShutdownAndDelete& operator=(
        const ProxyTimeOutExceptionAfterConnectionShutdownAndDelete&) = default;
    ~ProxyTimeOutExceptionAfterConnectionShutdownAndDelete() override;

    const char* GetClassName() const noexcept override;
};

}  // namespace KaNuvHttp
