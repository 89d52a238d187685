#include "KaNuvRpc/RpcContentType.h"
#include <cstring>

namespace KaNuvRpc {

namespace {

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the `length` bytes at `text` are `lower` without regard to ASCII case.
bool EqualFolded(const char* text, const char* lower, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (FoldAscii(text[i]) != lower[i]) return false;
    }
    return true;
}

}  // namespace

RpcContentType::RpcContentType(const char* value) : charset(DefaultCharset) {
    if (value == nullptr) return;
    const size_t length = std::strlen(value);
    mediaType.assign(value, std::strcspn(value, "; "));
    static constexpr char Name[] = "charset";
    static constexpr size_t NameLength = sizeof Name - 1;
    for (size_t i = 0; i + NameLength <= length; ++i) {
        if (FoldAscii(value[i]) != 'c' || !EqualFolded(value + i, Name, NameLength)) continue;
        // The value ends with the name: it names no charset.
        if (i + NameLength == length) return;
        size_t start = i + NameLength + 1;
        if (start < length && value[start] == '"') ++start;
        charset.assign(value + start, std::strcspn(value + start, "\" ;"));
        return;
    }
}

bool RpcContentType::IsXml() const {
    static constexpr char Xml[] = "text/xml";
    return mediaType.size() == sizeof Xml - 1 && EqualFolded(mediaType.data(), Xml, mediaType.size());
}

}  // namespace KaNuvRpc
