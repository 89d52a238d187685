#include "KaNuvHttp/SystemResolver.h"
#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvHttp {

namespace {

struct AddrInfoFree {
    void operator()(addrinfo* p) const noexcept { freeaddrinfo(p); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// Names with NUL bytes or beyond any host name's length never reach the name service.
void CheckName(const KaPaxStr::String_t& text) {
    if (text.IsEmpty() || text.GetLength() > SystemResolver::MaxNameLength ||
        std::memchr(text.c_str(), '\0', static_cast<size_t>(text.GetLength())) != nullptr) {
        throw KaPaxMsg::RuntimeException_t("not a host name");
    }
}

} // namespace

KaPaxStr::String_t SystemResolver::GetHostAddress(const KaPaxStr::String_t& name) {
    CheckName(name);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &raw) != 0 || raw == nullptr) {
        throw KaPaxMsg::RuntimeException_t("host name not resolved");
    }
    AddrInfoPtr list(raw);
    // IPv4 first: the peers of this library are mostly reached over IPv4.
    const addrinfo* chosen = nullptr;
    for (const addrinfo* p = list.get(); p; p = p->ai_next) {
        if (p->ai_family == AF_INET) {
            chosen = p;
            break;
        }
        if (!chosen && p->ai_family == AF_INET6) chosen = p;
    }
    if (!chosen) throw KaPaxMsg::RuntimeException_t("host name not resolved");
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = chosen->ai_family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_addr);
    if (!inet_ntop(chosen->ai_family, addr, text, sizeof text)) throw KaPaxMsg::RuntimeException_t("bad address");
    return KaPaxStr::String_t(text);
}

KaPaxStr::String_t SystemResolver::GetHostName(const KaPaxStr::String_t& address) {
    CheckName(address);
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        length = sizeof(sockaddr_in6);
    } else {
        throw KaPaxMsg::RuntimeException_t("not an address");
    }
    char host[NI_MAXHOST] = {};
    if (getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0) {
        throw KaPaxMsg::RuntimeException_t("address has no name");
    }
    return KaPaxStr::String_t(host);
}

KaPaxStr::String_t SystemResolver::GetLocalHostName() {
    char name[256 + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) throw KaPaxMsg::RuntimeException_t("no local host name");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* raw = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &raw) == 0 && raw) {
        AddrInfoPtr list(raw);
        if (list->ai_canonname && *list->ai_canonname) return KaPaxStr::String_t(list->ai_canonname);
    }
    return KaPaxStr::String_t(name);
}

} // namespace KaNuvHttp
