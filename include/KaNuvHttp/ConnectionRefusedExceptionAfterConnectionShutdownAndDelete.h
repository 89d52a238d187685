// ConnectionRefusedException_t, thrown after the connection concerned was shut down and
// deleted, so that the catcher leaves that connection alone.
#pragma once
#include "KaPaxNet/ConnectionRefusedException_t.h"

namespace KaNuvHttp {

class ConnectionRefusedExceptionAfterConnectionShutdownAndDelete : public KaPaxNet::ConnectionRefusedException_t {
public:
    explicit ConnectionRefusedExceptionAfterConnectionShutdownAndDelete(const KaPaxMsg::Message_t& message);
    explicit ConnectionRefusedExceptionAfterConnectionShutdownAndDelete(const KaPaxMsg::MessageList_t& messages);
    ConnectionRefusedExceptionAfterConnectionShutdownAndDelete(
        const ConnectionRefusedExceptionAfterConnectionShutdownAndDelete&) = default;
    ConnectionRefusedExceptionAfterConnectionShutdownAndDelete& operator=(
        const ConnectionRefusedExceptionAfterConnectionShutdownAndDelete&) = default;
    ~ConnectionRefusedExceptionAfterConnectionShutdownAndDelete() override;

    const char* GetClassName() const noexcept override;
};

}  // namespace KaNuvHttp
