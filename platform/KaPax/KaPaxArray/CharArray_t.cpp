/*
 * Holds bytes with one zero byte always kept after the content, built from C text, a byte range or
 * UTF-16 converted to UTF-8, and resized, appended to or sliced in place.
 */
#include "KaPaxArray/CharArray_t.h"
#include <cstring>
#include <functional>
#include <string>
#include "KaPaxArray/UTF16CharArray_t.h"
#include "KaPaxStr/Utf.h"

namespace KaPaxArray {

// A negative size counts as zero; size 3 gives four zero bytes, the last being the terminator.
CharArray_t::CharArray_t(int size) : data_(static_cast<size_t>(size > 0 ? size : 0) + 1, '\0') {}

CharArray_t::CharArray_t(const char* text) {
    size_t n = text ? std::strlen(text) : 0;
    data_.assign(text, text + n);
    data_.push_back('\0');
}

// A null pointer or a length of zero or less gives an empty array.
CharArray_t::CharArray_t(const char* data, int length) {
    size_t n = (data && length > 0) ? static_cast<size_t>(length) : 0;
    data_.reserve(n + 1);
    data_.assign(data, data + n);
    data_.push_back('\0');
}

CharArray_t::CharArray_t(const UTF16CharArray_t& text)
    : CharArray_t(KaPaxStr::Utf16ToUtf8(text.GetData(), text.GetLength())) {}

CharArray_t::CharArray_t(const unsigned short* utf16Text)
    : CharArray_t(KaPaxStr::Utf16ToUtf8(utf16Text, UTF16CharArray_t::Strlen(utf16Text))) {}

// Shrinking leaves a content byte last, so the final write restores the terminator: "abcd" set to
// 2 becomes "ab".
void CharArray_t::SetLength(int length) {
    if (length < 0) length = 0;
    data_.back() = '\0';
    data_.resize(static_cast<size_t>(length) + 1, '\0');
    data_.back() = '\0';
}

CharArray_t& CharArray_t::Append(const char* data, int length) {
    if (!data || length <= 0) return *this;
    // Grown in one step and copied in one call: a general range insert costs several times
    // the copy of a short text.
    const size_t at = data_.size() - 1;
    // Source bytes inside this array would move when it grows, so they are copied out first;
    // std::less orders pointers from different arrays too.
    if (std::less_equal<const char*>()(data_.data(), data) && std::less<const char*>()(data, data_.data() + at)) {
        const std::string own(data, static_cast<size_t>(length));  // the array's own bytes: kept while it grows
        return Append(own.data(), length);
    }
    data_.resize(at + static_cast<size_t>(length) + 1);
    std::memcpy(data_.data() + at, data, static_cast<size_t>(length));
    data_.back() = '\0';
    return *this;
}

// Out-of-range arguments are clamped: for length 5, Sub(3, 10) gives bytes 3 and 4.
CharArray_t CharArray_t::Sub(int start, int count) const {
    int len = GetLength();
    if (start < 0) start = 0;
    if (start > len) start = len;
    if (count < 0 || count > len - start) count = len - start;
    return CharArray_t(GetData() + start, count);
}

}  // namespace KaPaxArray
