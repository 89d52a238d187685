// IOException_t, thrown after the connection concerned was shut down and
// deleted, so that the catcher leaves that connection alone.
#pragma once
#include "KaPaxIo/IOException_t.h"

namespace KaNuvHttp {

class IOExceptionAfterConnectionShutdownAndDelete : public KaPaxIo::IOException_t {
public:
    explicit IOExceptionAfterConnectionShutdownAndDelete(const KaPaxMsg::Message_t& message);
    explicit IOExceptionAfterConnectionShutdownAndDelete(const KaPaxMsg::MessageList_t& messages);
    IOExceptionAfterConnectionShutdownAndDelete(const IOExceptionAfterConnectionShutdownAndDelete&) = default;
    IOExceptionAfterConnectionShutdownAndDelete& operator=(const IOExceptionAfterConnectionShutdownAndDelete&) =
        default;
    ~IOExceptionAfterConnectionShutdownAndDelete() override;

    const char* GetClassName() const noexcept override;
};

}  // namespace KaNuvHttp
