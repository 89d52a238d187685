// The default resolver: the platform's InetAddress_t over the operating system's
// name service, so that hosts files, DNS and search domains all apply.
#pragma once
#include "KaNuvHttp/Resolver.h"

namespace KaNuvHttp {

class SystemResolver : public Resolver {
public:
    KaPaxStr::String_t GetHostAddress(const KaPaxStr::String_t& name) override;
    KaPaxStr::String_t GetHostName(const KaPaxStr::String_t& address) override;
    KaPaxStr::String_t GetLocalHostName() override;
};

}  // namespace KaNuvHttp
