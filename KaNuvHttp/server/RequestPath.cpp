#include "KaNuvHttp/RequestPath.h"
#include <algorithm>
#include <cctype>
#include <vector>
#include "KaPaxNet/MalformedURIException_t.h"
#include "KaPaxNet/URI_t.h"

namespace KaNuvHttp {

namespace {

// One segment with its escapes decoded, an escaped slash kept as it came; false on a
// broken escape or an escaped NUL.
bool DecodeSegment(std::string_view segment, std::string& out) {
    out.clear();
    for (;;) {
        size_t slash = std::string_view::npos;
        for (const char* escaped : {"%2F", "%2f"}) slash = std::min(slash, segment.find(escaped));
        const std::string_view piece = segment.substr(0, slash);
        try {
            const KaPaxStr::String_t decoded = KaPaxNet::URI_t::Decode(piece);
            if (decoded.View().find('\0') != std::string_view::npos) return false;
            out += decoded.View();
        } catch (const KaPaxNet::MalformedURIException_t&) {
            return false;
        }
        if (slash == std::string_view::npos) return true;
        out.append(segment.substr(slash, 3));
        segment.remove_prefix(slash + 3);
    }
}

}  // namespace

bool RequestPath::Normalize(std::string_view path, std::string& normalized) {
    std::vector<std::string> kept;
    bool trailingSlash = false;
    std::string segment;
    size_t from = 0;
    while (from <= path.size()) {
        size_t slash = path.find('/', from);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view raw = path.substr(from, slash - from);
        const bool last = slash == path.size();
        from = slash + 1;
        if (!DecodeSegment(raw, segment)) return false;
        if (segment == ".") {
            trailingSlash = last;
        } else if (segment == "..") {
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
    normalized.assign(1, '/');
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) normalized += '/';
        normalized += kept[i];
    }
    if (trailingSlash && !kept.empty()) normalized += '/';
    return true;
}

std::string RequestPath::Encode(std::string_view normalized) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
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
    return out;
}

}  // namespace KaNuvHttp
