#include "KaPaxArray/UTF16CharArray_t.h"
#include <cstring>
#include "KaPaxStr/Utf.h"

namespace KaPaxArray {

// Each constructor makes room for the terminator first: one allocation, not a second one
// when the terminator no longer fits.

UTF16CharArray_t::UTF16CharArray_t(const char* utf8Text) {
    const std::u16string u = KaPaxStr::Utf8ToUtf16(utf8Text ? utf8Text : "");
    data_.reserve(u.size() + 1);
    data_.assign(u.begin(), u.end());
    data_.push_back(0);
}

UTF16CharArray_t::UTF16CharArray_t(const unsigned short* text, int length) {
    if (text && length > 0) {
        data_.reserve(static_cast<size_t>(length) + 1);
        data_.assign(text, text + length);
    }
    data_.push_back(0);
}

UTF16CharArray_t::UTF16CharArray_t(const std::u16string& text) {
    data_.reserve(text.size() + 1);
    data_.assign(text.begin(), text.end());
    data_.push_back(0);
}

int UTF16CharArray_t::Strlen(const unsigned short* text) noexcept {
    if (!text) return 0;
    int n = 0;
    while (text[n]) ++n;
    return n;
}

}  // namespace KaPaxArray
