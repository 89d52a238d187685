// A host name or host-name pattern ("*.corp.lan") with an optional port, as
// configuration values name hosts; tells whether a concrete name is covered by a pattern.
#pragma once
#include <string>
#include "KaPaxStr/String_t.h"

namespace KaNuvHttp {

class HostAddress {
public:
    HostAddress() = default;
    // Throws KaPaxMsg::IllegalArgumentError_t (message 105) for a '*' after the first character.
    HostAddress(const char* text);
    HostAddress(const KaPaxStr::String_t& text);
    HostAddress& operator=(const char* text);
    HostAddress& operator=(const KaPaxStr::String_t& text);

    // The name in lower case, without the port.
    const char* GetHostname() const noexcept { return name_.c_str(); }
    // -1 when no port was written.
    int GetPortNumber() const noexcept { return port_; }
    bool HasWildcard() const noexcept { return wildcard_; }

    bool operator==(const HostAddress& other) const noexcept { return name_ == other.name_; }
    bool operator<(const HostAddress& other) const noexcept;

    // Whether this name is covered by `pattern`: the same name, "*", a "*."
    // pattern of an enclosing domain, or the last label alone.
    bool IsMatchedBy(const HostAddress& pattern) const;

private:
    void Parse(const char* text);

    std::string name_;
    int port_ = -1;
    bool wildcard_ = false;
};

}  // namespace KaNuvHttp
