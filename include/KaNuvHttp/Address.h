// One host entry of a configuration list: a host name or name pattern, or an IP
// address or pattern, with an optional port. When matched against an entry of
// the other kind it obtains its missing name or address through the IP cache
// and keeps it.
#pragma once
#include <string>
#include "KaNuvHttp/HostAddress.h"
#include "KaNuvHttp/IPAddress.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvHttp {

class Address {
public:
    Address() = default;
    // Also fills the other part for the loopback names: "localhost" carries
    // 127.0.0.1 and 127.0.0.1 carries "localhost". Parse errors of the parts
    // (KaPaxMsg::IllegalArgumentError_t, messages 105 to 109) pass through.
    // A text that names no host (an IPv6 text with a zone such as "fe80::1%eth0",
    // any other text with two ':' or more, dotted digits that are no IPv4 address
    // such as "010.1.1.1") gives an entry of version 0 without parts, whose
    // address is the whole text, port -1, and which matches nothing.
    Address(const char* text);
    // Without the loopback rule.
    Address(const KaPaxStr::String_t& text);
    Address& operator=(const char* text);
    Address& operator=(const KaPaxStr::String_t& text);

    // The host name for a name entry, the address text for an IP entry.
    const char* GetAddress() const noexcept;
    int GetPortNumber() const noexcept;
    // The port as decimal text, "-1" when there is none.
    KaPaxArray::CharArray_t GetPort() const;
    // -1 default-constructed, 0 host name, 4 or 6.
    int GetVersion() const noexcept { return version_; }
    // Labels of a name, 4 for IPv4, 8 for IPv6.
    int GetSegmentCount() const noexcept { return segmentCount_; }
    int GetWildcardCount() const noexcept;
    bool HasWildcard() const noexcept;
    bool HasRange() const noexcept;

    const HostAddress& GetHostPart() const noexcept { return host_; }
    const IPAddress& GetIPPart() const noexcept { return ip_; }
    bool HasHostPart() const noexcept { return hasHost_; }
    bool HasIPPart() const noexcept { return hasIP_; }
    // True for a text that names no host (see the constructor).
    bool NamesNoHost() const noexcept { return noHost_; }

    // Texts compared byte for byte; ports take no part.
    bool operator==(const Address& other) const noexcept;
    bool operator<(const Address& other) const noexcept;

    // Whether this entry is covered by `other`. Either operand may obtain its
    // missing part through the IP cache; a host that cannot be resolved matches
    // nothing that needs its resolution. Never throws for such hosts.
    bool IsMatchedBy(Address& other);

private:
    void Assign(const char* text, bool loopbackRule);
    // Resolve the missing part; false when the IP cache has no answer.
    bool FillHostPart();
    bool FillIPPart();

    int version_ = -1;
    int segmentCount_ = 0;
    bool hasIP_ = false;
    bool hasHost_ = false;
    bool noHost_ = false;
    // The text as given, for an entry that names no host.
    std::string text_;
    HostAddress host_;
    IPAddress ip_;
};

}  // namespace KaNuvHttp
