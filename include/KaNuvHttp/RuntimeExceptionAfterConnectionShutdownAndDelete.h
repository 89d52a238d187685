// RuntimeException_t, thrown after the connection concerned was shut down and
// deleted, so that the catcher leaves that connection alone.
#pragma once
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvHttp {

class RuntimeExceptionAfterConnectionShutdownAndDelete : public KaPaxMsg::RuntimeException_t {
public:
    explicit RuntimeExceptionAfterConnectionShutdownAndDelete(const KaPaxMsg::Message_t& message);
    explicit RuntimeExceptionAfterConnectionShutdownAndDelete(const KaPaxMsg::MessageList_t& messages);
    RuntimeExceptionAfterConnectionShutdownAndDelete(const RuntimeExceptionAfterConnectionShutdownAndDelete&) = default;
    RuntimeExceptionAfterConnectionShutdownAndDelete& operator=(
        const RuntimeExceptionAfterConnectionShutdownAndDelete&) = default;
    ~RuntimeExceptionAfterConnectionShutdownAndDelete() override;

    const char* GetClassName() const noexcept override;
};

}  // namespace KaNuvHttp
