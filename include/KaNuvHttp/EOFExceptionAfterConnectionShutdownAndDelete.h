// EOFException_t, thrown after the connection concerned was shut down and
// deleted, so that the catcher leaves that connection alone.
#pragma once
#include "KaPaxIo/IOException_t.h"

namespace KaNuvHttp {

class EOFExceptionAfterConnectionShutdownAndDelete : public KaPaxIo::EOFException_t {
public:
    explicit EOFExceptionAfterConnectionShutdownAndDelete(const KaPaxMsg::Message_t& message);
    explicit EOFExceptionAfterConnectionShutdownAndDelete(const KaPaxMsg::MessageList_t& messages);
    EOFExceptionAfterConnectionShutdownAndDelete(const EOFExceptionAfterConnectionShutdownAndDelete&) = default;
    EOFExceptionAfterConnectionShutdownAndDelete& operator=(const EOFExceptionAfterConnectionShutdownAndDelete&) =
        default;
    ~EOFExceptionAfterConnectionShutdownAndDelete() override;

    const char* GetClassName() const noexcept override;
};

}  // namespace KaNuvHttp
