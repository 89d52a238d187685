// The proxy chosen for a request could not be reached.
#pragma once
#include "KaPaxNet/ConnectException_t.h"

namespace KaNuvHttp {

class ProxyUnavailableException : public KaPaxNet::ConnectException_t {
public:
    explicit ProxyUnavailableException(const KaPaxMsg::Message_t& message);
    explicit ProxyUnavailableException(const KaPaxMsg::MessageList_t& messages);
    ProxyUnavailableException(const ProxyUnavailableException&) = default;
    ProxyUnavailableException& operator=(const ProxyUnavailableException&) = default;
    ~ProxyUnavailableException() override;

    const char* GetClassName() const noexcept override;
};

}  // namespace KaNuvHttp
