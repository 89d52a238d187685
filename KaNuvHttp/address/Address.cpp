/*
 * Parses a host text into a host name or an IP address, each with a port, and matches addresses
 * against patterns that may hold wildcards. Assign picks the form from the IP version IPAddress
 * reports, flags texts that name no host so they match nothing, and counts dot-separated labels or
 * address segments. IsMatchedBy settles which side acts as the pattern, then fills any missing
 * name or IP part of the concrete side through IPCache before comparing.
 */
#include "KaNuvHttp/Address.h"
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include "KaNuvHttp/IPCache.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvHttp {

namespace {

// A text that names no host: an IPv6 text with a zone ("fe80::1%eth0"), any other
// text with two ':' or more, or dotted digits that IPAddress refused ("010.1.1.1",
// "10.1.2"), which the resolver would read as some other address. Splitting such a
// text at its first ':' into a name and a port would make up a host.
bool TextNamesNoHost(std::string_view text) {
    if (text.find('%') != std::string_view::npos) return true;
    if (std::count(text.begin(), text.end(), ':') > 1) return true;
    // Only the part before the first ':' is tested, so "10.1.2:80" is judged by "10.1.2".
    const std::string_view name = text.substr(0, text.find(':'));
    return !name.empty() && name.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

// Only this constructor applies the loopback rule; the String_t constructor and both assignments
// pass false.
Address::Address(const char* text) { Assign(text, true); }

Address::Address(const KaPaxStr::String_t& text) { Assign(text.c_str(), false); }

Address& Address::operator=(const char* text) {
    // Parsing into a fresh object and moving it in keeps noHost_, hasHost_ and hasIP_ from
    // carrying over from the old value, because Assign only ever sets them.
    Address parsed;
    parsed.Assign(text, false);
    *this = std::move(parsed);
    return *this;
}

Address& Address::operator=(const KaPaxStr::String_t& text) { return *this = text.c_str(); }

void Address::Assign(const char* text, bool loopbackRule) {
    // A null text is parsed as the empty text.
    const char* t = text ? text : "";
    version_ = IPAddress::GetIPVersion(t);
    // Version 0 means IPAddress did not read the text as an address, so it is either flagged as
    // naming no host or parsed as a host name.
    if (version_ == 0 && TextNamesNoHost(t)) {
        noHost_ = true;
        text_ = t;
    } else if (version_ == 0) {
        host_ = HostAddress(t);
        hasHost_ = true;
        std::string_view name = host_.GetHostname();
        // Labels are the dots plus one: "a.b.c" counts 3, and "localhost" counts 1.
        segmentCount_ = 1 + static_cast<int>(std::count(name.begin(), name.end(), '.'));
        if (loopbackRule && name == "localhost") {
            ip_ = IPAddress((std::string("127.0.0.1:") + std::to_string(host_.GetPortNumber())).c_str());
            hasIP_ = true;
        }
    } else {
        ip_ = IPAddress(t);
        hasIP_ = true;
        // IP segment counts are fixed: 4 for IPv4 and 8 for any other version.
        segmentCount_ = version_ == 4 ? 4 : 8;
        if (loopbackRule && std::strcmp(ip_.GetIPAddress(), "127.0.0.1") == 0) {
            host_ = HostAddress((std::string("localhost:") + std::to_string(ip_.GetPortNumber())).c_str());
            hasHost_ = true;
        }
    }
}

const char* Address::GetAddress() const noexcept {
    // An address that names no host keeps its raw text, so it can still be compared.
    if (noHost_) return text_.c_str();
    return version_ == 0 ? host_.GetHostname() : ip_.GetIPAddress();
}

int Address::GetPortNumber() const noexcept { return version_ == 0 ? host_.GetPortNumber() : ip_.GetPortNumber(); }

KaPaxArray::CharArray_t Address::GetPort() const { return KaPaxArray::CharArray_t(std::to_string(GetPortNumber())); }

int Address::GetWildcardCount() const noexcept {
    // A host pattern counts as one wildcard at most, whatever its text holds.
    if (version_ == 0) return host_.HasWildcard() ? 1 : 0;
    return ip_.GetWildcardCount();
}

bool Address::HasWildcard() const noexcept { return version_ == 0 ? host_.HasWildcard() : ip_.HasWildcard(); }

bool Address::HasRange() const noexcept { return version_ == 0 ? false : ip_.HasRange(); }

// Equality and order compare only the text GetAddress returns, case-sensitively.
bool Address::operator==(const Address& other) const noexcept {
    return std::strcmp(GetAddress(), other.GetAddress()) == 0;
}

bool Address::operator<(const Address& other) const noexcept {
    return std::string_view(GetAddress()) < std::string_view(other.GetAddress());
}

// Looks up the node name through IPCache and returns false when the cache gives nothing, echoes
// the address back, or gives a text HostAddress rejects. A failure is not remembered, so the next
// call looks up again.
bool Address::FillHostPart() {
    if (hasHost_) return true;
    KaPaxArray::CharArray_t name;
    IPCache::GetNodeName(KaPaxArray::CharArray_t(GetAddress()), name);
    if (name.IsEmpty() || name == GetAddress()) return false;
    try {
        host_ = HostAddress(name.c_str());
    } catch (const KaPaxMsg::IllegalArgumentError_t&) {
        return false;
    }
    hasHost_ = true;
    return true;
}

// The mirror of FillHostPart: it looks up the IP for a name and has the same failure cases.
bool Address::FillIPPart() {
    if (hasIP_) return true;
    KaPaxArray::CharArray_t ip;
    IPCache::GetIPAddress(KaPaxArray::CharArray_t(GetAddress()), ip);
    if (ip.IsEmpty() || ip == GetAddress()) return false;
    try {
        ip_ = IPAddress(ip.c_str());
    } catch (const KaPaxMsg::IllegalArgumentError_t&) {
        return false;
    }
    hasIP_ = true;
    return true;
}

// Either operand may turn out to be the pattern, and the lookups may fill a missing part on either
// object, which is why both are non-const.
bool Address::IsMatchedBy(Address& other) {
    // A text that names no host matches nothing, not even itself.
    if (noHost_ || other.noHost_) return false;
    Address* self = this;
    Address* pattern = &other;
    // Each swap hands the concrete role to the other operand; two are enough to settle.
    for (int round = 0; round < 3; ++round) {
        bool selfWild = self->HasWildcard(), patternWild = pattern->HasWildcard();
        // Two patterns match only when their texts are identical.
        if (selfWild && patternWild) return std::strcmp(self->GetAddress(), pattern->GetAddress()) == 0;
        if (selfWild) {
            std::swap(self, pattern);
            continue;
        }
        if (patternWild) {
            // A host pattern needs a host name on the concrete side, looked up through IPCache
            // when that side was given as an IP.
            if (pattern->version_ == 0) return self->FillHostPart() && self->host_.IsMatchedBy(pattern->host_);
            return self->FillIPPart() && self->ip_.IsMatchedBy(pattern->ip_);
        }
        // A concrete IP on the pattern side: the other side is compared as an IP, looked up when
        // it was given as a name.
        if (pattern->version_ != 0) return self->FillIPPart() && self->ip_.IsMatchedBy(pattern->ip_);
        if (self->hasHost_) return self->host_.IsMatchedBy(pattern->host_);
        std::swap(self, pattern);
    }
    return false;
}

}  // namespace KaNuvHttp
