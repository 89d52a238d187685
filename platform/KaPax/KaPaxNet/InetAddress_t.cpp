/*
 * Converts host texts and system socket addresses into InetAddress_t and back. The constructor
 * checks the text, rejects IPv4 texts in legacy numeric forms, tries a numeric parse before a name
 * lookup, picks one result with Choose and stores it through FromSockAddr, which also turns
 * IPv4-mapped IPv6 addresses into IPv4. getaddrinfo lists are owned by AddrInfoPtr_t, so they are
 * freed when a function leaves, also by a throw. ToSockAddr goes the other way and also serves
 * GetHostName's reverse lookup.
 */
#include "KaPaxNet/InetAddress_t.h"
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>
#include <cstring>
#include <memory>
#include <string>
#include "KaPaxMsg/CreateMessage_t.h"
#include "KaPaxNet/SocketError_t.h"

namespace KaPaxNet {

namespace {

// freeaddrinfo releases the whole ai_next chain, so one pointer to the head owns the entire list.
struct AddrInfoDeleter_t {
    void operator()(addrinfo* p) const noexcept { freeaddrinfo(p); }
};
using AddrInfoPtr_t = std::unique_ptr<addrinfo, AddrInfoDeleter_t>;

// A printable, bounded copy of a host text for an error message.
std::string Printable(std::string_view text) {
    std::string out;
    // Bytes outside 0x20..0x7E, including every byte of a multi-byte UTF-8 character, become '?';
    // a 200-byte host gives its first 128 bytes followed by "...".
    for (size_t i = 0; i < text.size() && i < InetAddress_t::MaxExcerptBytes; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out += (c < 0x20 || c >= 0x7F) ? '?' : static_cast<char>(c);
    }
    if (text.size() > InetAddress_t::MaxExcerptBytes) out += "...";
    return out;
}

[[noreturn]] void ThrowUnknown(std::string_view host, const char* reason) {
    // The host excerpt is appended as the first parameter and the reason as the second.
    throw UnknownHostException_t(KaPaxMsg::CreateError_t(SocketError_t::UnknownHostText) << Printable(host) << reason);
}

// The first IPv4 entry of the list, else its first entry.
const addrinfo* Choose(const addrinfo* list) {
    // Two passes: the first AF_INET entry wins wherever it stands, failing that the first AF_INET6
    // one; entries of other families are never returned, so a list with neither gives nullptr.
    for (const addrinfo* p = list; p; p = p->ai_next)
        if (p->ai_family == AF_INET) return p;
    for (const addrinfo* p = list; p; p = p->ai_next)
        if (p->ai_family == AF_INET6) return p;
    return nullptr;
}

// A text the system reads as an IPv4 number in a form other than four decimal parts
// without leading zeros ("010.1.1.1" is 8.1.1.1 to it, "127.1" and "0x7f.1" are
// 127.0.0.1). Address patterns read every part as decimal, so such a text would
// be judged as one address and connected to as another.
bool IsLegacyIPv4Text(const std::string& text) {
    in_addr ignored{};
    return inet_aton(text.c_str(), &ignored) != 0 && inet_pton(AF_INET, text.c_str(), &ignored) != 1;
}

}  // namespace

InetAddress_t::InetAddress_t(const KaPaxStr::String_t& host) {
    std::string_view text(host.c_str(), static_cast<size_t>(host.GetLength()));
    // An empty host leaves the empty value (family 0) and performs no lookup.
    if (text.empty()) return;
    if (text.size() > static_cast<size_t>(MaxHostLength)) ThrowUnknown(text, "host name too long");
    // The view covers the full length, so an embedded NUL is seen here; the c_str()-based calls
    // below would read only the part before it.
    if (text.find('\0') != std::string_view::npos) ThrowUnknown(text, "host name contains a NUL byte");
    bool bracketed = false;
    // Brackets are removed only as a pair around the whole text: "[::1]" becomes "::1" and must
    // then parse as a numeric literal.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
        bracketed = true;
    }
    const std::string name(text);
    if (IsLegacyIPv4Text(name)) ThrowUnknown(text, "not an IPv4 address in dotted decimal form");

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The numeric attempt comes first, so a literal never reaches the resolver; `numeric` later
    // decides whether a host name is kept.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* raw = nullptr;
    bool numeric = getaddrinfo(name.c_str(), nullptr, &hints, &raw) == 0;
    if (!numeric) {
        // A bracketed text that is not a numeric literal is refused without a name lookup, and the
        // message quotes it with its brackets.
        if (bracketed) ThrowUnknown(host.c_str(), "not an IPv6 address");
        hints.ai_flags = 0;
        const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &raw);
        // With EAI_SYSTEM the reason is in errno; every other code has its own gai_strerror text.
        if (rc != 0) ThrowUnknown(text, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
    }
    AddrInfoPtr_t list(raw);
    const addrinfo* chosen = Choose(list.get());
    if (!chosen) ThrowUnknown(text, "no IPv4 or IPv6 address");
    *this = FromSockAddr(chosen->ai_addr, chosen->ai_addrlen);
    // For a literal hostName_ stays empty, so GetHostName does a reverse lookup instead.
    if (!numeric) hostName_ = KaPaxStr::String_t(name);
}

InetAddress_t InetAddress_t::FromSockAddr(const sockaddr* address, socklen_t length) {
    InetAddress_t a;
    if (!address) return a;
    // The length check keeps the cast from reading past a shorter buffer; a too-short address or
    // another family gives the empty value.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        a.family_ = AF_INET;
        std::memcpy(a.addr_, &in->sin_addr, 4);
    } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        // A mapped address (::ffff:a.b.c.d) keeps only its last four bytes, so it compares equal
        // to the plain IPv4 address.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            a.family_ = AF_INET;
            std::memcpy(a.addr_, in6->sin6_addr.s6_addr + 12, 4);
        } else {
            a.family_ = AF_INET6;
            std::memcpy(a.addr_, &in6->sin6_addr, 16);
            a.scope_ = in6->sin6_scope_id;
        }
    }
    return a;
}

InetAddress_t InetAddress_t::GetLocalHost() {
    char name[256] = {};
    // At most 255 bytes are written into a zeroed 256-byte buffer, so the name stays terminated
    // even if truncated; an error or an empty name falls back to "localhost".
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') std::strcpy(name, "localhost");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* raw = nullptr;
    InetAddress_t a;
    if (getaddrinfo(name, nullptr, &hints, &raw) == 0) {
        AddrInfoPtr_t list(raw);
        if (const addrinfo* chosen = Choose(list.get())) {
            a = FromSockAddr(chosen->ai_addr, chosen->ai_addrlen);
            // With AI_CANONNAME only the first entry of the list carries the canonical name, so it
            // is read from the head rather than from the chosen entry.
            const char* canon = list->ai_canonname;
            a.hostName_ = KaPaxStr::String_t(canon && *canon ? canon : name);
            return a;
        }
    }
    a.family_ = AF_INET;
    const in_addr loop{htonl(INADDR_LOOPBACK)};
    std::memcpy(a.addr_, &loop, 4);
    a.hostName_ = KaPaxStr::String_t(name);
    return a;
}

bool InetAddress_t::IsLoopback() const noexcept {
    if (family_ == AF_INET) return addr_[0] == 127;
    if (family_ == AF_INET6) {
        in6_addr a;
        std::memcpy(&a, addr_, 16);
        return IN6_IS_ADDR_LOOPBACK(&a);
    }
    return false;
}

bool InetAddress_t::IsAnyLocal() const noexcept {
    // The empty value counts as the any-address, as it does when used as a bind address.
    if (family_ == 0) return true;
    const int n = family_ == AF_INET ? 4 : 16;
    for (int i = 0; i < n; ++i)
        if (addr_[i] != 0) return false;
    return true;
}

KaPaxStr::String_t InetAddress_t::GetHostAddress() const {
    if (family_ == 0) return KaPaxStr::String_t();
    char buf[INET6_ADDRSTRLEN + 16] = {};
    if (!inet_ntop(family_, addr_, buf, sizeof buf)) return KaPaxStr::String_t();
    std::string text(buf);
    // A non-zero scope is appended as a number, e.g. "fe80::1%2".
    if (family_ == AF_INET6 && scope_ != 0) {
        text += '%';
        text.append(std::to_string(scope_));
    }
    return KaPaxStr::String_t(text);
}

KaPaxStr::String_t InetAddress_t::GetHostName() const {
    if (family_ == 0) return KaPaxStr::String_t();
    if (!hostName_.IsEmpty()) return hostName_;
    sockaddr_storage ss;
    const socklen_t len = ToSockAddr(0, ss);
    char host[NI_MAXHOST] = {};
    // NI_NAMEREQD makes getnameinfo fail instead of returning the numeric form when no name
    // exists, so the fallback below gives that form; the port is 0 because only the address is
    // looked up.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0)
        return KaPaxStr::String_t(host);
    return GetHostAddress();
}

socklen_t InetAddress_t::ToSockAddr(int port, sockaddr_storage& out, int family) const {
    std::memset(&out, 0, sizeof out);
    // The address's own family wins; the family argument only chooses the any-address for the
    // empty value.
    const int f = family_ != 0 ? family_ : family;
    if (f == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        if (family_ == AF_INET6) {
            std::memcpy(&in6->sin6_addr, addr_, 16);
            in6->sin6_scope_id = scope_;
        } else {
            in6->sin6_addr = in6addr_any;
        }
        return sizeof(sockaddr_in6);
    }
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    // Reached only for an IPv4 address or the empty value; for the empty value, any family
    // argument other than AF_INET6 gives the IPv4 any-address.
    if (family_ == AF_INET)
        std::memcpy(&in->sin_addr, addr_, 4);
    else
        in->sin_addr.s_addr = htonl(INADDR_ANY);
    return sizeof(sockaddr_in);
}

bool InetAddress_t::operator==(const InetAddress_t& o) const noexcept {
    if (family_ != o.family_) return false;
    if (family_ == 0) return true;
    // The scope is compared too, so one link-local address on two interfaces gives two unequal
    // values; for IPv4 the scope stays 0.
    return std::memcmp(addr_, o.addr_, family_ == AF_INET ? 4 : 16) == 0 && scope_ == o.scope_;
}

}  // namespace KaPaxNet
