// The communication broker could not be reached or gave no answer.
#pragma once
#include "KaPaxNet/ConnectException_t.h"

namespace KaNuvHttp {

class NUVCBUnavailableException : public KaPaxNet::ConnectException_t {
public:
    explicit NUVCBUnavailableException(const KaPaxMsg::Message_t& message);
    explicit NUVCBUnavailableException(const KaPaxMsg::MessageList_t& messages);
    NUVCBUnavailableException(const NUVCBUnavailableException&) = default;
    NUVCBUnavailableException& operator=(const NUVCBUnavailableException&) = default;
    ~NUVCBUnavailableException() override;

    const char* GetClassName() const noexcept override;
};

}  // namespace KaNuvHttp
