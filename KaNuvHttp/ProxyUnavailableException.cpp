/*
 * Connection-failure exception with no state of its own: both constructors forward a message or
 * message list to KaPaxNet::ConnectException_t, and GetClassName returns the type's own name.
 */
#include "KaNuvHttp/ProxyUnavailableException.h"

namespace KaNuvHttp {

ProxyUnavailableException::ProxyUnavailableException(const KaPaxMsg::Message_t& message)
    : KaPaxNet::ConnectException_t(message) {}

ProxyUnavailableException::ProxyUnavailableException(const KaPaxMsg::MessageList_t& messages)
    : KaPaxNet::ConnectException_t(messages) {}

ProxyUnavailableException::~ProxyUnavailableException() = default;

const char* ProxyUnavailableException::GetClassName() const noexcept { return "ProxyUnavailableException"; }

}  // namespace KaNuvHttp
