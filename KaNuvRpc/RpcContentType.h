// The one reading of a Content-Type value that both RPC sides apply: the media type and
// the charset it names ("UTF-8" when it names none).
#pragma once
#include <string>

namespace KaNuvRpc {

struct RpcContentType {
    // The charset of a value that names none.
    static constexpr const char* DefaultCharset = "UTF-8";

    // `value` is a zero-terminated header value, never read past its end. The media type
    // runs from its start up to the first ';' or blank, untrimmed (a leading blank leaves it
    // empty). The charset follows the first "charset" (any case, also inside a longer word)
    // and the one character after it, unquoted, up to a '"', blank, ';' or the end, and may
    // be empty; a value that ends with "charset" names none.
    explicit RpcContentType(const char* value);

    // The media type is "text/xml", without regard to case.
    bool IsXml() const;

    std::string mediaType;
    std::string charset;
};

}  // namespace KaNuvRpc
