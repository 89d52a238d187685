// A URI reference (absolute or relative) split into its components. The text
// is checked when the URI is built, so a URI_t always holds a well-formed
// reference; components are kept percent-encoded exactly as given.
#pragma once
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxNet/MalformedURIException_t.h"
#include "KaPaxStr/String_t.h"

namespace KaPaxNet {

class URI_t {
public:
    // Longest piece of a rejected URI quoted in the exception text; longer pieces end in "...".
    static constexpr size_t MaxExcerptBytes = 128;
    // Longest text accepted, in bytes.
    static constexpr int MaxLength = 64 * 1024;

    // The empty reference: every component empty, ToString() "".
    URI_t() = default;
    // Parses the text; a null pointer gives the empty reference. Control
    // characters, blanks and bytes >= 0x80 must be percent-encoded by the caller.
    // Throws MalformedURIException_t.
    explicit URI_t(const char* text);
    explicit URI_t(const KaPaxStr::String_t& text);

    // Parses `text` (not this URI's own) into this URI, using again the storage its components
    // hold: a URI refilled per request allocates only when a component grows. Throws as the
    // constructor does, and leaves the empty reference then.
    void Assign(std::string_view text);

    // Every getter returns "" for a component that is absent. GetHost gives an
    // IPv6 literal without its brackets; GetPort is the port's digits.
    const KaPaxStr::String_t& GetScheme() const noexcept { return scheme_; }
    const KaPaxStr::String_t& GetUserInfo() const noexcept { return userInfo_; }
    const KaPaxStr::String_t& GetHost() const noexcept { return host_; }
    const KaPaxStr::String_t& GetPort() const noexcept { return port_; }
    const KaPaxStr::String_t& GetPath() const noexcept { return path_; }
    const KaPaxStr::String_t& GetQuery() const noexcept { return query_; }
    const KaPaxStr::String_t& GetFragment() const noexcept { return fragment_; }

    // The port as a number, -1 when the URI has none.
    int GetPortNumber() const noexcept { return port_.IsEmpty() ? -1 : port_.ToInt(); }
    // Host (bracketed when it is an IP literal) and ":port" when there is a port:
    // what a Host header or a CONNECT request line names.
    KaPaxStr::String_t GetHostAndPort() const;

    // Whether the delimiter of a component was present ("//", "?", "#"), which
    // tells "http://h/?" apart from "http://h/".
    bool HasAuthority() const noexcept { return hasAuthority_; }
    bool HasQuery() const noexcept { return hasQuery_; }
    bool HasFragment() const noexcept { return hasFragment_; }

    bool IsAbsolute() const noexcept { return !scheme_.IsEmpty(); }
    bool IsEmpty() const noexcept { return text_.IsEmpty(); }

    // The reference recomposed from its components.
    const KaPaxStr::String_t& ToString() const noexcept { return text_; }
    KaPaxArray::CharArray_t ToCharArray() const { return text_.ToCharArray(); }

    // This URI with `host` and `port` as its authority, and no user information: `host` a
    // non-empty reg-name or an IP literal without its brackets, `port` digits or "" for none. The
    // other components stay. Throws MalformedURIException_t for a host or port that is not
    // one, or when the result would exceed MaxLength.
    URI_t WithAuthority(std::string_view host, std::string_view port) const;
    // The same in place; on failure the URI stays as it was.
    void SetAuthority(std::string_view host, std::string_view port);

    // `relative` resolved against this URI as base, with dot segments removed.
    // Throws MalformedURIException_t when the result would exceed MaxLength.
    URI_t Resolve(const URI_t& relative) const;

    // Percent-encodes every byte except the unreserved characters and those in `keep`.
    static KaPaxStr::String_t Encode(std::string_view text, std::string_view keep = "/");
    // Replaces every %HH by its byte; throws MalformedURIException_t on a broken escape.
    // The result may hold any byte, including NUL.
    static KaPaxStr::String_t Decode(std::string_view text);

    // Equal when their texts are equal, byte for byte.
    bool operator==(const URI_t& o) const noexcept { return text_ == o.text_; }
    bool operator!=(const URI_t& o) const noexcept { return !(*this == o); }
    bool operator<(const URI_t& o) const noexcept { return text_ < o.text_; }

private:
    void Parse(std::string_view text);
    // Empties every component, keeping their storage.
    void Clear() noexcept;
    void Compose();

    KaPaxStr::String_t scheme_;
    KaPaxStr::String_t userInfo_;
    KaPaxStr::String_t host_;
    KaPaxStr::String_t port_;
    KaPaxStr::String_t path_;
    KaPaxStr::String_t query_;
    KaPaxStr::String_t fragment_;
    KaPaxStr::String_t text_;
    bool hasAuthority_ = false;
    bool hasUserInfo_ = false;
    bool hostIsLiteral_ = false;
    bool hasQuery_ = false;
    bool hasFragment_ = false;
};

}  // namespace KaPaxNet
