// ServiceUnknownException, thrown after the connection concerned was shut down and
// deleted, so that the catcher leaves that connection alone.
#pragma once
#include "KaNuvHttp/ServiceUnknownException.h"

namespace KaNuvHttp {

class ServiceUnknownExceptionAfterConnectionShutdownAndDelete : public ServiceUnknownException {
public:
    explicit ServiceUnknownExceptionAfterConnectionShutdownAndDelete(const KaPaxMsg::Message_t& message);
    explicit ServiceUnknownExceptionAfterConnectionShutdownAndDelete(const KaPaxMsg::MessageList_t& messages);
    ServiceUnknownExceptionAfterConnectionShutdownAndDelete(
        const ServiceUnknownExceptionAfterConnectionShutdownAndDelete&) = default;
    ServiceUnknownExceptionAfterConnectionShutdownAndDelete& operator=(
        const ServiceUnknownExceptionAfterConnectionShutdownAndDelete&) = default;
    ~ServiceUnknownExceptionAfterConnectionShutdownAndDelete() override;

    const char* GetClassName() const noexcept override;
};

}  // namespace KaNuvHttp
