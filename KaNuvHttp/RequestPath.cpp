/*
 * Normalizes and re-encodes the path part of a request. Normalize splits on '/', decodes each
 * segment's escapes, drops '.' and empty segments, and lets '..' remove the last kept segment. It
 * rejects the whole path when '..' would climb above the root or an escape is broken or decodes to
 * NUL. Encoded slashes stay as "%2F", so they never become separators, and Encode passes them
 * through while percent-encoding every byte other than unreserved characters and '/'.
 */
#include "KaNuvHttp/RequestPath.h"
#include <algorithm>
#include <cctype>
#include <vector>

namespace KaNuvHttp {

namespace {

// Returns -1 for any character that is not a hex digit in either case, which the caller treats as
// a broken escape.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One segment with its escapes decoded, "%2F" kept as it is; false on a broken escape or NUL.
bool DecodeSegment(std::string_view segment, std::string& out) {
    out.clear();
    for (size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            out += segment[i];
            continue;
        }
        // An escape needs two more characters: "a%4" (size 3, i=1) gives i+2 = 3, so the segment
        // is rejected.
        if (i + 2 >= segment.size()) return false;
        const int high = HexValue(segment[i + 1]);
        const int low = HexValue(segment[i + 2]);
        if (high < 0 || low < 0) return false;
        // Example: "%41" gives 4*16+1 = 65, the character 'A'.
        const char c = static_cast<char>(high * 16 + low);
        if (c == '\0') return false;
        if (c == '/') {
            // The three characters are kept as written, so the slash never splits a segment and
            // Encode copies it unchanged.
            out.append(segment.substr(i, 3));
        } else {
            out += c;
        }
        // Skips the two hex digits; the loop's ++i then steps past the last one.
        i += 2;
    }
    return true;
}

}  // namespace

bool RequestPath::Normalize(std::string_view path, std::string& normalized) {
    std::vector<std::string> kept;
    bool trailingSlash = false;
    std::string segment;
    size_t from = 0;
    // The '<=' allows one more pass after a final '/': for "a/" the second pass reads the empty
    // segment at position 2 with last true, and from then becomes 3, which ends the loop.
    while (from <= path.size()) {
        size_t slash = path.find('/', from);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view raw = path.substr(from, slash - from);
        const bool last = slash == path.size();
        from = slash + 1;
        if (!DecodeSegment(raw, segment)) return false;
        if (segment == ".") {
            // A '.' adds nothing, but as the last segment it asks for a trailing slash: "/a/."
            // becomes "/a/".
            trailingSlash = last;
        } else if (segment == "..") {
            // A '..' with nothing left to remove fails the whole path, as in "/.." or "/a/../..".
            if (kept.empty()) return false;
            kept.pop_back();
            trailingSlash = last;
        } else if (segment.empty()) {
            // Empty segments ("//") carry no name; only a final one keeps the trailing slash.
            trailingSlash = last && !kept.empty();
        } else {
            kept.push_back(segment);
            trailingSlash = false;
        }
    }
    // The result is always absolute, even when the input has no leading '/': "a/b" gives "/a/b".
    normalized = "/";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) normalized += '/';
        normalized += kept[i];
    }
    // With nothing kept the result stays "/", never "//".
    if (trailingSlash && !kept.empty()) normalized += '/';
    return true;
}

std::string RequestPath::Encode(std::string_view normalized) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < normalized.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(normalized[i]);
        // Takes at most two characters after i, fewer near the end, so the "%2F" test never reads
        // past the text.
        const std::string_view next = normalized.substr(i + 1, std::min<size_t>(2, normalized.size() - i - 1));
        // Only an encoded slash survives as an escape; any other '%' is itself encoded, as "%25".
        if (c == '%' && (next == "2F" || next == "2f")) {
            out.append(normalized.substr(i, 3));
            i += 2;
        } else if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            // Example: a space (0x20) gives c>>4 = 2 and c&15 = 0, so it becomes "%20".
            out += '%';
            out += Hex[c >> 4];
            out += Hex[c & 15];
        }
    }
    return out;
}

}  // namespace KaNuvHttp
