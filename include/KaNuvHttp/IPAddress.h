// An IPv4 or IPv6 address or address pattern ('*' segments, one low-high range,
// an IPv6 subnet prefix) with an optional port, as configuration values name
// hosts; tells whether a concrete address is covered by a pattern.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include "KaPaxStr/String_t.h"

namespace KaNuvHttp {

class IPAddress {
public:
    // An IPv6 subnet prefix ("/64") is looked for only among this many characters at the end of the text.
    static constexpr size_t SubnetPrefixWindowChars = 4;

    IPAddress() = default;
    // A text that is neither form gives version 0: so does an IPv4 segment or range
    // bound written with a leading zero ("010", which the resolver reads as octal)
    // and an IPv6 text with a zone ("fe80::1%eth0"). "::ffff:" before an IPv4 text
    // is dropped (the mapped address is that IPv4 address). A pattern with values after a
    // '*', a second range or a range bound that is not a number throws
    // KaPaxMsg::IllegalArgumentError_t (messages 106 to 109).
    IPAddress(const char* text);
    IPAddress(const KaPaxStr::String_t& text);
    IPAddress& operator=(const char* text);
    IPAddress& operator=(const KaPaxStr::String_t& text);

    // The segments joined by '.' or ':'; never a port, brackets or prefix.
    const char* GetIPAddress() const noexcept { return address_.c_str(); }
    // 4, 6, 0 for a text of neither form, -1 for a default-constructed value.
    int GetIPVersion() const noexcept { return version_; }
    int GetPortNumber() const noexcept { return port_; }
    int GetWildcardCount() const noexcept { return wildcards_; }
    bool HasRange() const noexcept { return range_; }
    bool HasWildcard() const noexcept { return wildcards_ > 0 || range_; }
    const char* GetSubnetPrefix() const noexcept { return subnetPrefix_.c_str(); }
    void SetSubnetPrefix(const char* prefix) { subnetPrefix_ = prefix ? prefix : ""; }

    // Derived IPv6 forms, computed on first request and kept in the value.
    const char* GetIP6Address() const;
    const char* GetCompressedIP6Address() const;
    const char* GetLongIP6Address(bool withColons) const;

    static bool MatchesSubnetPrefix(const char* address, const char* prefix) noexcept;
    static bool IsIP4(const char* text);
    static bool IsIP6(const char* text);
    // 6, 4 or 0; the IPv6 test comes first.
    static int GetIPVersion(const char* text);
    static int GetIPVersion(const KaPaxStr::String_t& text);

    bool operator==(const IPAddress& other) const noexcept {
        return version_ == other.version_ && address_ == other.address_;
    }

    // Whether this concrete address is covered by `pattern`. Values that are not
    // addresses (version 0) match nothing, not even each other.
    bool IsMatchedBy(const IPAddress& pattern) const;

private:
    struct Derived {
        bool ip6 = false, compressed = false, longColons = false, longPlain = false;
        std::string ip6Text, compressedText, longColonsText, longPlainText;
    };

    void Parse(const char* text);
    void ParseIP6(std::string_view text);
    void ParseIP4(std::string_view text);
    void ComposeAndValidate(std::string_view text);
    std::string LongText(bool withColons) const;
    [[noreturn]] void ThrowInvalid(bool afterWildcard, std::string_view text) const;
    const std::string* Segments() const noexcept { return version_ == 4 ? ip4_ : ip6_; }
    int SegmentCount() const noexcept { return version_ == 4 ? 4 : version_ == 6 ? 8 : 0; }

    std::string ip6_[8];
    std::string ip4_[4];
    std::string address_;
    std::string subnetPrefix_;
    int port_ = -1;
    int version_ = -1;
    int prefixLength_ = -1;
    int wildcards_ = 0;
    bool range_ = false;
    mutable Derived derived_;
};

}  // namespace KaNuvHttp
