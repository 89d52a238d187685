#include "KaNuvFx/FxServerFields.h"
#include <cctype>
#include <climits>
#include <strings.h>
#include <cstring>
#include "KaNuvHttp/Encode.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvFx {

namespace {

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int more;
        unsigned int code;
        unsigned int least;
        if ((c & 0xE0) == 0xC0) {
            more = 1, code = c & 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, code = c & 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, code = c & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (text.size() - i <= static_cast<size_t>(more)) return false;
        for (int k = 1; k <= more; ++k) {
            const unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            code = (code << 6) | (d & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += static_cast<size_t>(more) + 1;
    }
    return true;
}

// atoi's reading (leading white space, a sign, digits up to the first other character), held
// to the range of int instead of overflowing.
int ReadInt(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) return static_cast<int>(-value < INT_MIN ? INT_MIN : -value);
    return static_cast<int>(value > INT_MAX ? INT_MAX : value);
}

// Whether `test` passes every piece of `text` split at `separator` (empty pieces included).
template <class Test>
bool EachPiece(std::string_view text, char separator, Test&& test) {
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (!test(text.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

bool IsSafeFileName(std::string_view name) {
    if (name.size() > FxMaxNameBytes || name.find('\0') != std::string_view::npos || !IsUtf8(name)) return false;
    int segments = 0;
    return EachPiece(name, '/', [&](std::string_view segment) {
        if (segment.size() > FxMaxNameSegmentBytes) return false;
        if (!segment.empty() && segment != "." && ++segments > FxMaxNameSegments) return false;
        return EachPiece(segment, '\\', [](std::string_view piece) { return piece != ".."; });
    });
}

bool DecodeFileName(const char* value, std::string& name) {
    name.clear();
    if (!value) return false;
    try {
        KaPaxArray::CharArray_t bytes;
        KaNuvHttp::Encode::Base64Decode(value, std::strlen(value), bytes);
        name.assign(bytes.View());
    } catch (const KaPaxMsg::Exception_t&) {
        return false;
    }
    return IsSafeFileName(name);
}

FxUploadMode ReadUploadMode(const KaPaxNet::URI_t& uri) {
    const std::string_view query = uri.GetQuery().View();
    if (query == "Append") return FxUploadMode::Append;
    if (query == "Resume") return FxUploadMode::Resume;
    if (query == "Create") return FxUploadMode::Create;
    return FxUploadMode::Overwrite;
}

FxByteRange ReadRange(const char* value, long long fileLength) {
    FxByteRange whole;
    if (fileLength < 0) fileLength = 0;
    if (!value || !*value) return whole;
    const std::string_view text(value);
    if (text.size() < 5 || strncasecmp(value, "bytes", 5) != 0) return whole;
    // The sixth character (normally '=') is not looked at.
    long long first = 0, last = -1;
    std::string gathered;
    for (size_t i = 6; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ') continue;
        if (c == '-') {
            first = gathered.empty() ? -1 : ReadInt(gathered);
            gathered.clear();
        } else {
            gathered += c;
        }
    }
    if (!gathered.empty()) last = ReadInt(gathered);

    FxByteRange range;
    if (first < 0) {
        // The suffix form: the last `last` bytes, or the whole file.
        if (last > 0 && last < fileLength) range.skip = fileLength - last;
        return range;
    }
    if (last > 0 && last < first) return whole;
    range.skip = first;
    range.count = last >= 0 ? last - first + 1 : fileLength - first + 1;
    // A negative count (a last byte of 0 after a start above 1) runs to the end of the file.
    if (range.count < 0) range.count = -1;
    // A start past the end sends nothing (the bytes to skip are not there).
    if (first >= fileLength) range.count = 0;
    return range;
}

}  // namespace KaNuvFx
