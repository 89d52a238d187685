/*
 * Appends written bytes to a growing vector bounded by MaxBytes, and hands them out as a copy or
 * as a direct pointer.
 */
#include "KaPaxIo/CharArrayOutputStreamImpl_t.h"
#include <algorithm>
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxIo {

namespace {}  // namespace

CharArrayOutputStreamImpl_t::CharArrayOutputStreamImpl_t(int capacity) {
    // Only a reservation: a capacity of 0 or less reserves nothing, and a larger one is cut to
    // MaxInitialCapacityBytes.
    if (capacity > 0) data_.reserve(static_cast<size_t>(std::min(capacity, MaxInitialCapacityBytes)));
}

void CharArrayOutputStreamImpl_t::Write(const char* data, int length) {
    if (length < 0) throw KaPaxMsg::IllegalArgumentError_t("CharArrayOutputStream::Write: negative length");
    // Written as a subtraction so that int cannot overflow, and checked before inserting, so a
    // rejected write adds nothing.
    if (length > MaxBytes - GetLength()) throw IOException_t("CharArrayOutputStream: content too large");
    data_.insert(data_.end(), data, data + length);
}

KaPaxArray::CharArray_t CharArrayOutputStreamImpl_t::ToCharArray() const {
    return KaPaxArray::CharArray_t(data_.data(), GetLength());
}

}  // namespace KaPaxIo
