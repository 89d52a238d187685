// What an application implements to choose the proxy for a host.
#pragma once
#include "KaPaxArray/CharArray_t.h"

namespace KaNuvHttp {

class HttpProxyInformation {
public:
    virtual ~HttpProxyInformation() = default;
    // "host:port" of the proxy for `host`, or the empty text for a direct connection.
    // The default throws, so that the configured proxy applies.
    virtual KaPaxArray::CharArray_t GetProxy(const char* host) const;
};

}  // namespace KaNuvHttp
