// The form of a request path that routing and realm lookup match against: dot
// segments resolved and escapes decoded, so that "/app/../admin/" and "/%61dmin/"
// both name "/admin/". An escaped slash ("%2F") stays escaped: it never splits a segment.
#pragma once
#include <string>
#include <string_view>

namespace KaNuvHttp {

class RequestPath {
public:
    RequestPath() = delete;
    // `path` as it came (percent-encoded); false when it climbs above the root, holds a
    // broken escape or an escaped NUL. The result always starts with "/".
    static bool Normalize(std::string_view path, std::string& normalized);
    // A normalised path written as a URI path again: every byte but the unreserved
    // ones and "/" escaped, an escaped slash kept as it is.
    static std::string Encode(std::string_view normalized);
    // The same appended to `out`.
    static void AppendEncoded(std::string_view normalized, std::string& out);
};

}  // namespace KaNuvHttp
