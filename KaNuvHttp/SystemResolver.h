// The default resolver: the operating system's name service (getaddrinfo and
// getnameinfo), so that hosts files, DNS and search domains all apply.
#pragma once
#include "KaNuvHttp/Resolver.h"

namespace KaNuvHttp {

class SystemResolver : public Resolver {
public:
    // Longest name handed to the name service; longer texts cannot be host names.
    static constexpr int MaxNameLength = 1024;

    KaPaxStr::String_t GetHostAddress(const KaPaxStr::String_t& name) override;
    KaPaxStr::String_t GetHostName(const KaPaxStr::String_t& address) override;
    KaPaxStr::String_t GetLocalHostName() override;
};

} // namespace KaNuvHttp
