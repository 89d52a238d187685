/*
 * Builds the text under which the credentials of a request are filed, and the chain of shorter
 * texts above it. TargetText normalises the path by decoding escapes and then removing dot
 * segments, and appends the query as it stands. ClientParent and ServerParent each take such a
 * text one step up, and callers repeat them until the result is empty. Less orders targets by
 * method, then by text.
 */
#include "KaNuvHttp/message/CredentialTarget.h"
#include <vector>
#include "KaPaxStr/String_t.h"

namespace KaNuvHttp {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsUnreserved(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Only escapes that decode to an unreserved character are replaced, so "/a%7Eb" becomes "/a~b"
// while "/a%2Fb" keeps its escape and never turns into a separator. A "%" that does not start such
// an escape is copied as it is.
std::string DecodeUnreserved(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
            if (hi >= 0 && lo >= 0 && IsUnreserved(hi * 16 + lo)) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

// Dot-segment removal of RFC 3986, section 5.2.4, on whole segments.
std::string RemoveDotSegments(const std::string& path) {
    if (path.find('.') == std::string::npos) return path;
    const bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> segs;
    size_t pos = absolute ? 1 : 0;
    bool trailingSlash = false;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        std::string seg = path.substr(pos, end - pos);
        const bool last = end == path.size();
        // Worked: "/a/b/../c/." keeps "a" and "c", and the final "." sets trailingSlash, giving
        // "/a/c/". A ".." with no segment left is dropped, so "/../a" gives "/a".
        if (seg == ".") {
            trailingSlash = last;
        } else if (seg == "..") {
            if (!segs.empty()) segs.pop_back();
            trailingSlash = last;
        } else {
            segs.push_back(std::move(seg));
            trailingSlash = false;
        }
        pos = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < segs.size(); ++i) {
        if (i) out.push_back('/');
        out += segs[i];
    }
    if (trailingSlash && !out.empty() && out.back() != '/') out.push_back('/');
    return out;
}

}  // namespace

std::string CredentialTarget::TargetText(const KaPaxNet::URI_t& uri) {
    // Decoding runs before dot removal so that an escaped dot segment such as "%2E%2E" is removed
    // too.
    std::string t = RemoveDotSegments(DecodeUnreserved(KaPaxStr::UTF8_t(uri.GetPath()).c_str()));
    const KaPaxStr::String_t& q = uri.GetQuery();
    if (!q.IsEmpty()) t.append("?").append(KaPaxStr::UTF8_t(q).c_str());
    return t;
}

namespace {

// Position of the last "/" or of the last "?" that does not end the text; npos when none.
size_t ParentCut(const std::string& t) {
    for (size_t i = t.size(); i-- > 0;) {
        if (t[i] == '/' || (t[i] == '?' && i + 1 != t.size())) return i;
    }
    return std::string::npos;
}

std::string CutAt(const std::string& t, size_t i) {
    if (t[i] == '?') return t.substr(0, i);
    return i + 1 == t.size() ? t.substr(0, i) : t.substr(0, i + 1);
}

}  // namespace

// Worked: "/a/b/" gives "/a/b", then "/a/", then "/a". The only cut left is then at position 0, so
// the walk ends with an empty string.
std::string CredentialTarget::ClientParent(const std::string& t) {
    size_t i = ParentCut(t);
    if (i == std::string::npos || i == 0) return std::string();
    return CutAt(t, i);
}

std::string CredentialTarget::ServerParent(const std::string& t) {
    // Unlike the client's walk, "/a" yields "/", and only "/" or a shorter text ends the walk.
    if (t.size() <= 1) return std::string();
    size_t i = ParentCut(t);
    if (i == std::string::npos) return std::string();
    if (i == 0) return "/";
    return CutAt(t, i);
}

bool CredentialTarget::Less::operator()(const CredentialTarget& a, const CredentialTarget& b) const {
    if (a.method < b.method) return true;
    if (b.method < a.method) return false;
    return KaPaxStr::Compare(a.text.c_str(), b.text.c_str(), true) < 0;
}

}  // namespace KaNuvHttp
