/*
 * Parses, checks, rebuilds and resolves URI references, and percent-encodes or decodes text. Parse
 * checks every byte and escape of the whole text first, then cuts off fragment, query, scheme and
 * authority in that order and keeps the rest as the path. Each part is stored on its own, with
 * flags that tell an empty part from an absent one, and Compose rebuilds text_ from the parts
 * after every change. Every failure throws MalformedURIException_t through Fail, with a shortened,
 * printable copy of the text.
 */
#include "KaPaxNet/URI_t.h"
#include <arpa/inet.h>
#include <string>
#include "KaPaxMsg/CreateMessage_t.h"

namespace KaPaxNet {

namespace {

// A printable, bounded copy of untrusted text for an error message.
std::string Excerpt(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < URI_t::MaxExcerptBytes; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Bytes below space and from DEL up become '?', so control or non-ASCII input cannot break
        // the message: "a\nb" gives "a?b".
        out += (c < 0x20 || c >= 0x7F) ? '?' : static_cast<char>(c);
    }
    if (text.size() > URI_t::MaxExcerptBytes) out += "...";
    return out;
}

[[noreturn]] void Fail(std::string_view text, const std::string& reason) {
    std::string msg = "Malformed URI '" + Excerpt(text) + "': " + reason;
    throw MalformedURIException_t(KaPaxMsg::Error_t(msg.c_str()));
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

bool IsScheme(std::string_view s) {
    if (s.empty() || !IsAlpha(s[0])) return false;
    for (char c : s) {
        if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// reg-name: unreserved, percent-escapes (checked for the whole text before) and sub-delims.
bool IsRegName(std::string_view s) {
    for (char c : s) {
        if (!IsUnreserved(c) && !IsSubDelim(c) && c != '%') return false;
    }
    return true;
}

bool IsIpLiteral(std::string_view s) {
    if (s.empty()) return false;
    // A leading 'v' starts the future form: at least one hex digit, a dot, then one or more
    // further characters, as in "v1.x"; dot < 2 rejects "v.x".
    if (s[0] == 'v' || s[0] == 'V') {
        size_t dot = s.find('.');
        if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
        for (size_t i = 1; i < dot; ++i) {
            if (!IsHex(s[i])) return false;
        }
        for (size_t i = dot + 1; i < s.size(); ++i) {
            if (!IsUnreserved(s[i]) && !IsSubDelim(s[i]) && s[i] != ':') return false;
        }
        return true;
    }
    // An IPv6 address, optionally with a zone id introduced by an encoded '%'.
    std::string_view addr = s;
    // The zone follows the first "%25" and must not be empty; its escapes are not checked here but
    // by the caller's scan of the whole text.
    size_t zone = s.find("%25");
    if (zone != std::string_view::npos) {
        addr = s.substr(0, zone);
        std::string_view id = s.substr(zone + 3);
        if (id.empty()) return false;
        for (char c : id) {
            if (!IsUnreserved(c) && c != '%') return false;
        }
    }
    // No textual IPv6 address is longer than 45 characters, so longer text is refused before it is
    // copied into the terminated string that inet_pton needs.
    if (addr.size() > 45) return false;
    std::string text(addr);
    unsigned char buf[16];
    return inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Removes "." and ".." segments the way a reference is resolved.
std::string RemoveDotSegments(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    // Erases from the last '/' of the output, or all of it when there is none, so ".." above the
    // root is dropped: "/../x" gives "/x".
    auto dropLastSegment = [&out] {
        size_t slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    size_t i = 0;
    while (i < in.size()) {
        std::string_view rest = in.substr(i);
        if (rest.starts_with("../")) {
            i += 3;
        } else if (rest.starts_with("./")) {
            i += 2;
        } else if (rest.starts_with("/./")) {
            i += 2;
        } else if (rest == "/.") {
            out += '/';
            break;
        } else if (rest.starts_with("/../")) {
            i += 3;
            dropLastSegment();
        } else if (rest == "/..") {
            // A final "/.." keeps a slash after the pop, so "/a/b/.." gives "/a/".
            dropLastSegment();
            out += '/';
            break;
        } else if (rest == "." || rest == "..") {
            break;
        } else {
            // Each pass drops a leading "./" or "../", turns "/./" into "/", pops the last output
            // segment for "/../", or moves one segment with its leading slash. "/a/b/../c/./d"
            // builds "/a", "/a/b", "/a", "/a/c", "/a/c/d".
            size_t end = in.find('/', i + 1);
            if (end == std::string_view::npos) end = in.size();
            out.append(in.substr(i, end - i));
            i = end;
        }
    }
    return out;
}

}  // namespace

URI_t::URI_t(const char* text) {
    if (text) Parse(text);
}

URI_t::URI_t(const KaPaxStr::String_t& text) {
    if (text.IsNotNull()) Parse(text.View());
}

void URI_t::Assign(std::string_view text) {
    // Clears before parsing and again on failure, so an exception leaves this object empty instead
    // of holding parts of the rejected text.
    Clear();
    try {
        Parse(text);
    } catch (...) {
        Clear();
        throw;
    }
}

void URI_t::Clear() noexcept {
    for (KaPaxStr::String_t* part : {&scheme_, &userInfo_, &host_, &port_, &path_, &query_, &fragment_, &text_})
        part->Edit().clear();
    hasAuthority_ = hasUserInfo_ = hostIsLiteral_ = hasQuery_ = hasFragment_ = false;
}

void URI_t::Parse(std::string_view text) {
    if (text.size() > static_cast<size_t>(MaxLength)) {
        Fail(text, "longer than " + std::to_string(MaxLength) + " bytes");
    }
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Space, control bytes, DEL and non-ASCII bytes are refused anywhere, and each '%' needs
        // two hex digits after it; IsRegName and the zone check accept '%' only because this scan
        // ran first.
        if (c <= 0x20 || c >= 0x7F) {
            Fail(text,
                 "character " + std::to_string(c) + " at position " + std::to_string(i) + " must be percent-encoded");
        }
        if (c == '%' && (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2]))) {
            Fail(text, "broken percent-escape at position " + std::to_string(i));
        }
    }

    std::string_view rest = text;
    // The first '#' starts the fragment, and the first '?' before it starts the query, so
    // "a?b#c?d" gives path "a", query "b" and fragment "c?d".
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        hasFragment_ = true;
        fragment_.Assign(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        hasQuery_ = true;
        query_.Assign(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    // A colon before the first slash ends the scheme only when what precedes it
    // is a scheme name; otherwise the text is a relative path such as "10.0.0.1:443".
    size_t colon = rest.find(':');
    // With no '/', find returns npos, so any colon qualifies; "mailto:x" gets the scheme "mailto".
    if (colon != std::string_view::npos && colon < rest.find('/') && IsScheme(rest.substr(0, colon))) {
        scheme_.Assign(rest.substr(0, colon));
        rest = rest.substr(colon + 1);
    }
    if (rest.starts_with("//")) {
        hasAuthority_ = true;
        rest = rest.substr(2);
        size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        // The authority runs to the next '/', which stays at the front of the path; with no slash
        // the path is empty.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

        // The last '@' splits off the user information, which must then hold no '@', '[' or ']':
        // "a@b@h" fails.
        size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            hasUserInfo_ = true;
            userInfo_.Assign(authority.substr(0, at));
            if (userInfo_.View().find_first_of("@[]") != std::string_view::npos) {
                Fail(text, "invalid user information");
            }
            authority = authority.substr(at + 1);
        }
        std::string_view port;
        bool hasPort = false;
        if (authority.starts_with("[")) {
            size_t close = authority.find(']');
            if (close == std::string_view::npos) Fail(text, "'[' of the host is not closed");
            // The literal is stored without its brackets, and hostIsLiteral_ puts them back when
            // composing; after ']' only ':' and a port may follow.
            std::string_view literal = authority.substr(1, close - 1);
            if (!IsIpLiteral(literal)) Fail(text, "invalid IP literal '" + Excerpt(literal) + "'");
            host_.Assign(literal);
            hostIsLiteral_ = true;
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') Fail(text, "unexpected text after the IP literal");
                hasPort = true;
                port = after.substr(1);
            }
        } else {
            // The first colon ends the host, so an IPv6 address without brackets fails as a port
            // that is not a number.
            size_t portColon = authority.find(':');
            std::string_view host = authority.substr(0, portColon);
            if (portColon != std::string_view::npos) {
                hasPort = true;
                port = authority.substr(portColon + 1);
            }
            if (!IsRegName(host)) Fail(text, "invalid host '" + Excerpt(host) + "'");
            host_.Assign(host);
        }
        if (hasPort) {
            unsigned long value = 0;
            // The value is checked after each digit, so it never passes 655359 before failing:
            // "65536" fails on its last digit. An empty port passes, and Compose then writes no
            // ':', so "//h:" composes as "//h".
            for (char c : port) {
                if (!IsDigit(c)) Fail(text, "port '" + Excerpt(port) + "' is not a number");
                value = value * 10 + static_cast<unsigned long>(c - '0');
                if (value > 65535) Fail(text, "port '" + Excerpt(port) + "' is out of range");
            }
            port_.Assign(port);
        }
    }
    path_.Assign(rest);
    Compose();
}

void URI_t::Compose() {
    // Built in the text's own storage, sized exactly: a short URI stays within the string itself.
    std::string& s = text_.Edit();
    s.clear();
    // This sum must match the appends below: each separator is counted under the same condition
    // that writes it, and the ':' before the port only when the port is non-empty.
    s.reserve(static_cast<size_t>(scheme_.GetLength() + userInfo_.GetLength() + host_.GetLength() + port_.GetLength() +
                                  path_.GetLength() + query_.GetLength() + fragment_.GetLength()) +
              (scheme_.IsEmpty() ? 0 : 1) + (hasAuthority_ ? 2 : 0) + (hasUserInfo_ ? 1 : 0) +
              (hostIsLiteral_ ? 2 : 0) + (port_.IsEmpty() ? 0 : 1) + (hasQuery_ ? 1 : 0) + (hasFragment_ ? 1 : 0));
    if (!scheme_.IsEmpty()) {
        s += scheme_.View();
        s += ':';
    }
    if (hasAuthority_) {
        s += "//";
        if (hasUserInfo_) {
            s += userInfo_.View();
            s += '@';
        }
        if (hostIsLiteral_) s += '[';
        s += host_.View();
        if (hostIsLiteral_) s += ']';
        if (!port_.IsEmpty()) {
            s += ':';
            s += port_.View();
        }
    }
    s += path_.View();
    if (hasQuery_) {
        s += '?';
        s += query_.View();
    }
    if (hasFragment_) {
        s += '#';
        s += fragment_.View();
    }
}

KaPaxStr::String_t URI_t::GetHostAndPort() const {
    std::string s;
    if (hostIsLiteral_) {
        s += '[';
        s += host_.View();
        s += ']';
    } else {
        s += host_.View();
    }
    if (!port_.IsEmpty()) {
        s += ':';
        s += port_.View();
    }
    return KaPaxStr::String_t(std::move(s));
}

URI_t URI_t::WithAuthority(std::string_view host, std::string_view port) const {
    // Works on a copy, so this URI is unchanged even when SetAuthority throws.
    URI_t t = *this;
    t.SetAuthority(host, port);
    return t;
}

void URI_t::SetAuthority(std::string_view host, std::string_view port) {
    // The text of a failure only: a request's Host field passes every check.
    auto fail = [&](const std::string& reason) { Fail(std::string(host) + ":" + std::string(port), reason); };
    if (host.empty()) fail("no host");
    for (char c : host) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            fail("invalid host '" + Excerpt(host) + "'");
        }
    }
    // Each '%' in the host must start a full escape, as Parse demands of a whole text.
    for (size_t at = host.find('%'); at != std::string_view::npos; at = host.find('%', at + 1)) {
        if (at + 2 >= host.size() || !IsHex(host[at + 1]) || !IsHex(host[at + 2])) {
            fail("broken percent-escape in the host '" + Excerpt(host) + "'");
        }
    }
    bool literal = false;
    // An IPv6 address comes without brackets and gets them back from Compose; any other host must
    // be a reg-name, which covers IPv4 addresses and names.
    if (IsIpLiteral(host)) {
        literal = true;
    } else if (!IsRegName(host)) {
        fail("invalid host '" + Excerpt(host) + "'");
    }
    unsigned long value = 0;
    for (char c : port) {
        if (!IsDigit(c)) fail("port '" + Excerpt(port) + "' is not a number");
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) fail("port '" + Excerpt(port) + "' is out of range");
    }
    // Without an authority before, a path that does not start with '/' would run into the port.
    const bool slash = !path_.IsEmpty() && !path_.StartsWith("/");
    // At most the brackets, "//", ':' and the slash come on top of the text and the new host and
    // port: only a URI near the limit is composed on a copy first, to fail before any change.
    if (static_cast<size_t>(text_.GetLength()) + host.size() + port.size() + 6 > static_cast<size_t>(MaxLength)) {
        // The bound counts the whole old text although its authority is replaced, so it can only
        // overestimate. Past it, the result is built on a copy and measured, and Fail throws
        // before this object changes.
        URI_t t = *this;
        t.hasAuthority_ = true;
        t.hasUserInfo_ = false;
        t.userInfo_.Edit().clear();
        t.host_.Assign(host);
        t.port_.Assign(port);
        t.hostIsLiteral_ = literal;
        if (slash) t.path_ = "/" + t.path_;
        t.Compose();
        if (t.text_.GetLength() > MaxLength) {
            Fail(t.text_.View(), "the URI is longer than " + std::to_string(MaxLength) + " bytes");
        }
    }
    // User information is dropped with every new authority. A path "x" would compose as "//h:80x",
    // hence the '/' prepended when slash is set, giving "//h:80/x".
    hasAuthority_ = true;
    hasUserInfo_ = false;
    hostIsLiteral_ = literal;
    userInfo_.Edit().clear();
    host_.Assign(host);
    port_.Assign(port);
    if (slash) path_.Edit().insert(0, 1, '/');
    Compose();
}

URI_t URI_t::Resolve(const URI_t& r) const {
    // t starts empty and takes each part from the reference or from this base, depending on which
    // parts the reference has; dot segments are removed from every path not taken as it stands.
    URI_t t;
    auto takeAuthority = [&t](const URI_t& from) {
        t.hasAuthority_ = from.hasAuthority_;
        t.hasUserInfo_ = from.hasUserInfo_;
        t.userInfo_ = from.userInfo_;
        t.host_ = from.host_;
        t.hostIsLiteral_ = from.hostIsLiteral_;
        t.port_ = from.port_;
    };
    auto takeQuery = [&t](const URI_t& from) {
        t.hasQuery_ = from.hasQuery_;
        t.query_ = from.query_;
    };
    if (!r.scheme_.IsEmpty()) {
        t.scheme_ = r.scheme_;
        takeAuthority(r);
        t.path_ = RemoveDotSegments(r.path_.View());
        takeQuery(r);
    } else {
        if (r.hasAuthority_) {
            takeAuthority(r);
            t.path_ = RemoveDotSegments(r.path_.View());
            takeQuery(r);
        } else {
            // An empty reference path keeps the base path, and takes the reference's query only
            // when it has one, else the base's.
            if (r.path_.IsEmpty()) {
                t.path_ = path_;
                takeQuery(r.hasQuery_ ? r : *this);
            } else {
                if (r.path_.StartsWith("/")) {
                    t.path_ = RemoveDotSegments(r.path_.View());
                } else {
                    std::string merged;
                    if (hasAuthority_ && path_.IsEmpty()) {
                        merged = "/";
                    } else {
                        int slash = path_.ReverseFind('/');
                        if (slash >= 0) merged = path_.View().substr(0, static_cast<size_t>(slash) + 1);
                    }
                    merged += r.path_.View();
                    t.path_ = RemoveDotSegments(merged);
                }
                takeQuery(r);
            }
            takeAuthority(*this);
        }
        t.scheme_ = scheme_;
    }
    t.hasFragment_ = r.hasFragment_;
    t.fragment_ = r.fragment_;

    // Keep the text reparsable: without an authority a path must not start with
    // "//", and without a scheme its first segment must not look like "scheme:".
    if (!t.hasAuthority_) {
        // Without an authority, a path "//x" would reparse as an authority, so it becomes "/.//x";
        // without a scheme, a path "a:b" would reparse as a scheme, so it becomes "./a:b".
        if (t.path_.StartsWith("//")) {
            t.path_ = "/." + t.path_;
        } else if (t.scheme_.IsEmpty()) {
            std::string_view p = t.path_.View();
            size_t colon = p.find(':');
            if (colon != std::string_view::npos && colon < p.find('/')) t.path_ = "./" + t.path_;
        }
    }
    t.Compose();
    // Resolution can lengthen the text, so the limit Parse enforces is checked again and an
    // over-long result is refused.
    if (t.text_.GetLength() > MaxLength) {
        Fail(t.text_.View(), "the resolved URI is longer than " + std::to_string(MaxLength) + " bytes");
    }
    return t;
}

KaPaxStr::String_t URI_t::Encode(std::string_view text, std::string_view keep) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // '%' is encoded even when keep lists it, so the output always decodes back to the input:
        // with keep "/", "a/b c%" gives "a/b%20c%25".
        if (IsUnreserved(c) || (c != '%' && keep.find(c) != std::string_view::npos)) {
            out += c;
        } else {
            unsigned char b = static_cast<unsigned char>(c);
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        }
    }
    return KaPaxStr::String_t(std::move(out));
}

KaPaxStr::String_t URI_t::Decode(std::string_view text) {
    // For a hex letter, c | 0x20 lowercases it, so 'A' and 'a' both give 10: "%4a" decodes to the
    // byte 4 * 16 + 10 = 74.
    auto value = [](char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A '%' without two hex digits after it throws; decoded bytes are not checked, so any
        // value, NUL included, can come out.
        if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
            Fail(text, "broken percent-escape at position " + std::to_string(i));
        }
        out += static_cast<char>(value(text[i + 1]) * 16 + value(text[i + 2]));
        i += 2;
    }
    return KaPaxStr::String_t(std::move(out));
}

}  // namespace KaPaxNet
