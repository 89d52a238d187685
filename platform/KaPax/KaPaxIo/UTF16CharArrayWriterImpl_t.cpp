/*
 * Collects written units in a growing vector capped at MaxUnits; ToUTF16CharArray builds an array
 * from the units collected so far.
 */
#include "KaPaxIo/UTF16CharArrayWriterImpl_t.h"
#include <algorithm>
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxIo {

UTF16CharArrayWriterImpl_t::UTF16CharArrayWriterImpl_t(int capacity) {
    // Only the reservation is capped, at 1 << 24 units.
    if (capacity > 0) text_.reserve(static_cast<size_t>(std::min(capacity, 1 << 24)));
}

void UTF16CharArrayWriterImpl_t::Write(const unsigned short* text, int length) {
    if (length < 0) throw KaPaxMsg::IllegalArgumentError_t("UTF16CharArrayWriter::Write: negative length");
    // Subtracting from MaxUnits avoids overflowing GetLength() + length, and the check runs before
    // the insert.
    if (length > MaxUnits - GetLength()) throw IOException_t("UTF16CharArrayWriter: text too long");
    text_.insert(text_.end(), text, text + length);
}

KaPaxArray::UTF16CharArray_t UTF16CharArrayWriterImpl_t::ToUTF16CharArray() const {
    return KaPaxArray::UTF16CharArray_t(text_.data(), GetLength());
}

}  // namespace KaPaxIo
