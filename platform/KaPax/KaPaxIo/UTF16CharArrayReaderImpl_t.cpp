/*
 * Reads and skips through an owned UTF-16 text, moving one position pos_ forward; -1 marks the
 * end.
 */
#include "KaPaxIo/UTF16CharArrayReaderImpl_t.h"
#include <algorithm>
#include <cstring>

namespace KaPaxIo {

int UTF16CharArrayReaderImpl_t::Read(unsigned short* buffer, int length) {
    if (length <= 0) return 0;
    const int left = text_.GetLength() - pos_;
    // Only a positive request sees -1 at the end.
    if (left <= 0) return -1;
    const int take = std::min(left, length);
    std::memcpy(buffer, text_.GetData() + pos_, static_cast<size_t>(take) * sizeof(unsigned short));
    pos_ += take;
    return take;
}

int UTF16CharArrayReaderImpl_t::Read() { return pos_ < text_.GetLength() ? text_[pos_++] : -1; }

long long UTF16CharArrayReaderImpl_t::Skip(long long n) {
    if (n <= 0) return 0;
    // Skip at the end returns 0, not -1: 10 units at pos_ 7 with n 5 skips 3.
    const int take = static_cast<int>(std::min<long long>(n, text_.GetLength() - pos_));
    pos_ += take;
    return take;
}

}  // namespace KaPaxIo
