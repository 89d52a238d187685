/*
 * Parses a host text into a lower-cased name, an optional port after the first ':' and a flag for
 * a leading '*'. It also matches a host name against a pattern label by label, where a pattern
 * such as "*.example.com" covers any name ending in that suffix.
 */
#include "KaNuvHttp/HostAddress.h"
#include <string_view>
#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/AddressText.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvHttp {

HostAddress::HostAddress(const char* text) { Parse(text); }

HostAddress::HostAddress(const KaPaxStr::String_t& text) { Parse(text.c_str()); }

// Parsing into a temporary first means a throw for a misplaced '*' leaves this object unchanged.
HostAddress& HostAddress::operator=(const char* text) {
    HostAddress parsed(text);
    *this = std::move(parsed);
    return *this;
}

HostAddress& HostAddress::operator=(const KaPaxStr::String_t& text) { return *this = text.c_str(); }

void HostAddress::Parse(const char* text) {
    std::string_view t(text ? text : "");
    name_.clear();
    port_ = -1;
    wildcard_ = false;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == ':') {
            // "host:" with nothing after the colon keeps port_ at -1; "host:80x" gives 80.
            if (i + 1 < t.size()) port_ = AddressText::ToInt(t.substr(i + 1));
            break;
        }
        if (c == '*') {
            if (i != 0) {
                NUV_THROW(KaPaxMsg::IllegalArgumentError_t, Address,
                          KaNuvCore::Messages::Warn(KaNuvCore::Messages::HostWildcard) << std::string(t));
            }
            wildcard_ = true;
        }
        // Only ASCII letters are lower-cased, and the '*' itself is kept in the name.
        name_ += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
}

bool HostAddress::operator<(const HostAddress& other) const noexcept {
    return std::string_view(name_) < std::string_view(other.name_);
}

bool HostAddress::IsMatchedBy(const HostAddress& pattern) const {
    std::string_view p = pattern.name_;
    std::string_view c = name_;
    if (c == p || p == "*") return true;
    // A candidate that is itself a wildcard, "*.example.com", is compared as "example.com".
    if (c.starts_with("*.")) c.remove_prefix(2);
    // Each round compares "*" followed by the rest from the next '.', then drops a label.
    for (;;) {
        // "a.b.example.com" is matched by "*.example.com" on the second round, when the suffix is
        // ".example.com". Once no dot remains, the last label alone is compared with the pattern.
        size_t dot = c.find('.');
        if (dot == std::string_view::npos) return c == p;
        std::string_view suffix = c.substr(dot);
        if (p.size() == suffix.size() + 1 && p[0] == '*' && p.substr(1) == suffix) return true;
        c = suffix.substr(1);
    }
}

}  // namespace KaNuvHttp
