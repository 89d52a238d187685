// An IP address (IPv4 or IPv6), optionally with the host name it was resolved
// from; the empty value stands for "any address". An IPv4-mapped IPv6 address
// is kept and reported as the IPv4 address it carries.
#pragma once
#include <sys/socket.h>
#include "KaPaxNet/UnknownHostException_t.h"
#include "KaPaxStr/String_t.h"

namespace KaPaxNet {

class InetAddress_t {
public:
    // Longest host text accepted, in bytes (a DNS name has at most 253).
    static constexpr int MaxHostLength = 255;
    // Longest piece of a host text quoted in an exception text; longer pieces end in "...".
    static constexpr size_t MaxExcerptBytes = 128;

    // The empty value: no address (the "any" address where a bind address is meant).
    InetAddress_t() = default;
    // Resolves a host name, or parses an IPv4 or IPv6 literal (brackets allowed).
    // Among the addresses of a name the first IPv4 one is taken, else the first.
    // An empty text gives the empty value. Throws UnknownHostException_t with the
    // resolver's text when the name cannot be resolved, and for a numeric IPv4
    // text that is not four decimal parts without leading zeros ("010.1.1.1",
    // "127.1", "0x7f.0.0.1"): it is never resolved.
    explicit InetAddress_t(const KaPaxStr::String_t& host);

    // The local host under its fully qualified name (the canonical name of
    // gethostname()). When the own name does not resolve: the loopback address
    // under the name that gethostname() gives.
    static InetAddress_t GetLocalHost();
    // The address in a system socket address (AF_INET or AF_INET6); the empty
    // value for any other family.
    static InetAddress_t FromSockAddr(const sockaddr* address, socklen_t length);

    bool IsEmpty() const noexcept { return family_ == 0; }
    bool IsIPv6() const noexcept { return family_ == AF_INET6; }
    // AF_INET, AF_INET6, or 0 for the empty value.
    int GetFamily() const noexcept { return family_; }
    bool IsLoopback() const noexcept;
    bool IsAnyLocal() const noexcept;

    // The numeric text ("192.0.2.1", "2001:db8::1"); "" for the empty value.
    KaPaxStr::String_t GetHostAddress() const;
    // The name the address was made from; otherwise the name a reverse lookup
    // gives, or the numeric text when there is none. "" for the empty value.
    // A reverse lookup may take as long as the resolver does.
    KaPaxStr::String_t GetHostName() const;

    // Fills `out` with this address and `port`; returns the length used. The
    // empty value gives the any-address of `family` (AF_INET or AF_INET6).
    socklen_t ToSockAddr(int port, sockaddr_storage& out, int family = AF_INET) const;

    // Equal when family and address bytes are equal; names are not compared.
    bool operator==(const InetAddress_t& o) const noexcept;
    bool operator!=(const InetAddress_t& o) const noexcept { return !(*this == o); }

private:
    int family_ = 0;
    unsigned char addr_[16] = {};
    unsigned int scope_ = 0;
    KaPaxStr::String_t hostName_;
};

}  // namespace KaPaxNet
