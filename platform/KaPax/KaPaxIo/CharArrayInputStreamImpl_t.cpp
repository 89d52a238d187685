/*
 * Reads from an owned byte array by moving rdPtr_ toward rdEnd_; Rewind sets the window back to
 * the whole array, so the same bytes can be read again.
 */
#include "KaPaxIo/CharArrayInputStreamImpl_t.h"
#include <algorithm>
#include <cstring>
#include <utility>

namespace KaPaxIo {

CharArrayInputStreamImpl_t::CharArrayInputStreamImpl_t(KaPaxArray::CharArray_t data) : data_(std::move(data)) {
    Rewind();
}

void CharArrayInputStreamImpl_t::Rewind() noexcept {
    rdPtr_ = data_.GetData();
    rdEnd_ = data_.GetData() + data_.GetLength();
}

int CharArrayInputStreamImpl_t::Read(char* buffer, int length) {
    if (length <= 0) return 0;
    const int n = static_cast<int>(rdEnd_ - rdPtr_);
    // An empty window is the end of the stream and gives -1, whereas a length of 0 or less gives
    // 0.
    if (n == 0) return -1;
    const int take = std::min(n, length);
    std::memcpy(buffer, rdPtr_, static_cast<size_t>(take));
    rdPtr_ += take;
    return take;
}

long long CharArrayInputStreamImpl_t::Skip(long long n) {
    if (n <= 0) return 0;
    // Stops at the end of the array: with 10 bytes left, n of 25 skips 10 and returns 10.
    const long long take = std::min<long long>(n, rdEnd_ - rdPtr_);
    rdPtr_ += take;
    return take;
}

}  // namespace KaPaxIo
