#include "KaNuvHttp/RequestPath.h"
#include <algorithm>
#include <cctype>
#include <vector>

namespace KaNuvHttp {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends one segment with its escapes decoded, an escaped slash kept as it came; false on a
// broken escape or an escaped NUL.
bool AppendDecodedSegment(std::string_view segment, std::string& out) {
    for (size_t i = 0; i < segment.size(); ++i) {
        const char c = segment[i];
        if (c != '%') {
            if (c == '\0') return false;
            out += c;
            continue;
        }
        const int high = i + 2 < segment.size() ? HexValue(segment[i + 1]) : -1;
        const int low = high < 0 ? -1 : HexValue(segment[i + 2]);
        if (low < 0) return false;
        const char byte = static_cast<char>(high * 16 + low);
        if (byte == '\0') return false;
        if (byte == '/')
            out.append(segment.substr(i, 3));
        else
            out += byte;
        i += 2;
    }
    return true;
}

}  // namespace

bool RequestPath::Normalize(std::string_view path, std::string& normalized) {
    // Built in place, each kept segment as "/" and its name, and a step back ("..") cuts at the
    // start of the last one: no copy per segment, and the caller's storage is used again. The
    // starts of the kept segments are the thread's own list, kept between calls for the same reason.
    thread_local std::vector<size_t> kept;
    kept.clear();
    normalized.clear();
    bool trailingSlash = false;
    size_t from = 0;
    while (from <= path.size()) {
        size_t slash = path.find('/', from);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view raw = path.substr(from, slash - from);
        const bool last = slash == path.size();
        from = slash + 1;
        const size_t mark = normalized.size();
        normalized += '/';
        if (!AppendDecodedSegment(raw, normalized)) return false;
        const std::string_view segment = std::string_view(normalized).substr(mark + 1);
        if (segment == ".") {
            normalized.resize(mark);
            trailingSlash = last;
        } else if (segment == "..") {
            if (kept.empty()) return false;
            normalized.resize(kept.back());
            kept.pop_back();
            trailingSlash = last;
        } else if (segment.empty()) {
            // Empty segments ("//") carry no name; only a final one keeps the trailing slash.
            normalized.resize(mark);
            trailingSlash = last && !kept.empty();
        } else {
            kept.push_back(mark);
            trailingSlash = false;
        }
    }
    if (kept.empty())
        normalized.assign(1, '/');
    else if (trailingSlash)
        normalized += '/';
    return true;
}

std::string RequestPath::Encode(std::string_view normalized) {
    std::string out;
    AppendEncoded(normalized, out);
    return out;
}

void RequestPath::AppendEncoded(std::string_view normalized, std::string& out) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < normalized.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(normalized[i]);
        const std::string_view next = normalized.substr(i + 1, std::min<size_t>(2, normalized.size() - i - 1));
        if (c == '%' && (next == "2F" || next == "2f")) {
            out.append(normalized.substr(i, 3));
            i += 2;
        } else if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += Hex[c >> 4];
            out += Hex[c & 15];
        }
    }
}

}  // namespace KaNuvHttp
