#include "KaPaxArray/CharArray_t.h"
#include "KaPaxArray/UTF16CharArray_t.h"
#include "KaPaxStr/Utf.h"

namespace KaPaxArray {

CharArray_t::CharArray_t(int size) : data_(static_cast<size_t>(size > 0 ? size : 0) + 1, '\0') {}

CharArray_t::CharArray_t(const char* text) {
    size_t n = text ? std::strlen(text) : 0;
    data_.assign(text, text + n);
    data_.push_back('\0');
}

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

void CharArray_t::SetLength(int length) {
    if (length < 0) length = 0;
    data_.back() = '\0';
    data_.resize(static_cast<size_t>(length) + 1, '\0');
    data_.back() = '\0';
}

CharArray_t& CharArray_t::Append(const char* data, int length) {
    if (!data || length <= 0) return *this;
    data_.pop_back();
    data_.insert(data_.end(), data, data + length);
    data_.push_back('\0');
    return *this;
}

CharArray_t CharArray_t::Sub(int start, int count) const {
    int len = GetLength();
    if (start < 0) start = 0;
    if (start > len) start = len;
    if (count < 0 || count > len - start) count = len - start;
    return CharArray_t(GetData() + start, count);
}

}  // namespace KaPaxArray
